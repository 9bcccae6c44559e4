#!/bin/sh
# Writes the manual page vembra-collector(1), gzip-compressed, from the usage text the
# executable prints: the page cannot drift from the program it describes.
#   manpage.sh EXECUTABLE VERSION OUTPUT.1.gz
set -eu
exe=$1 version=$2 out=$3

# Without arguments the executable prints its usage text on standard error and exits 1.
usage=$("$exe" 2>&1 >/dev/null || true)
case $usage in
  *"Usage: vembra-collector"*) ;;
  *) echo "manpage.sh: $exe printed no usage text" >&2; exit 1 ;;
esac

tmp="$out.tmp"
{
  cat <<HEAD
.TH VEMBRA\\-COLLECTOR 1 "" "vembra-collector $version" "User Commands"
.SH NAME
vembra-collector \\- collector of PHP request traces, with HTTP API, dashboard and operator tools
.SH SYNOPSIS
.B vembra-collector
.I command
.RI [ options ]
.SH DESCRIPTION
.B vembra-collector
reads the traces a PHP extension writes into shared-memory rings under
.I /dev/shm
or a JSONL file, stores them in SQLite and serves them over an HTTP API with a dashboard.
Installed from the Debian package it runs as the systemd service
.BR vembra-collector.service :
.B serve
with the configuration file below, as the system user
.IR vembra .
Each command prints its own options with
.BR \\-h .
HEAD
  # Headings ("Service:") become sections, every other line keeps its layout in a no-fill block.
  # Escapes: backslashes, minus signs, a line-leading dot or quote, the one non-ASCII arrow.
  printf '%s\n' "$usage" | sed -n '/^Usage:/,$p' | sed '1d' | sed \
    -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/→/\\(->/g' \
    -e 's/^\([A-Z][^:]*\):$/.SS "\1"\n.nf/' -e 's/^$/.fi/'
  cat <<'TAIL'
.fi
.SH FILES
.TP
.I /etc/vembra/collector.toml
Configuration of the service; every key is listed with its default, commented out.
.TP
.I /etc/vembra/secret.env
The JWT secret made at install (VEMBRA_JWT_SECRET), read by the service.
.TP
.I /etc/vembra/dashboard\-token
An admin token for the dashboard, made at install.
.TP
.I /var/lib/vembra/traces.db
The trace database; the read position and the cloud buffer are kept beside it.
.SH ENVIRONMENT
.TP
.B VEMBRA_JWT_SECRET
The API's JWT secret when neither the configuration file nor \-secret gives one.
.TP
.B VEMBRA_RELEASE_BASE
Replaces the built\-in release site address of
.BR update .
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR sqlite3 (1)
TAIL
} >"$tmp"
gzip -9n <"$tmp" >"$out"
rm -f "$tmp"
