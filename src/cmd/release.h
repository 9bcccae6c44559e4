// The release site: where it is, reading its latest tag and checksum manifest, and comparing a
// tag with this program's version. update installs from it; status shows a one-line notice.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// The executable a release publishes for this platform.
inline constexpr std::string_view kReleaseAsset = "vembra-collector-linux-amd64";

// The release site's base address: $VEMBRA_RELEASE_BASE when set and not empty (for mirrors,
// air-gapped installs and tests), else the built-in one; never ends with "/".
std::string ReleaseBase();

// GETs url with the update's client (60 s overall) and returns at most 1 MiB of a 200 body with
// surrounding white space removed; another status is the error "URL oddal STATUS".
base::Result<std::string> pobierzTekst(const std::string& url);

// Whether tag ("v1.2.3") names a newer release than own ("1.2.3", a "-suffix" ignored). Errors:
// "nieoczekiwany znacznik wydania: %q" for a tag of another form, "nieoczekiwana wersja
// wbudowana: %q" for an own version that is not three numbers. Numbers compare as numbers of
// any length.
base::Result<bool> nowszy(std::string_view tag, std::string_view own);

// The digest the manifest gives for name: the first field of the first line that has exactly
// two white-space separated fields, the second equal to name. Error "w SHA256SUMS nie ma wpisu
// dla NAME".
base::Result<std::string> sumaZManifestu(std::string_view manifest, std::string_view name);

// "  —  jest nowsze wydanie TAG, zainstaluj: vembra-collector update" when the release site
// answers within 3 s with a newer tag; empty in every other case.
std::string dopiskoWydania();

}  // namespace cmd
