// A diagnostic report rendered as Markdown, plain text or one self-contained HTML page meant to
// be forwarded to a site owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "diagnostics/diagnostics.h"

namespace diagnostics {

// The date lines are read from clock when the report is rendered, in local time.
//
// Text taken from traces (hosts, URIs, SQL) can hold any bytes. The Markdown and text forms
// show control characters and invalid UTF-8 as visible escapes (\n, \x1b), so a URI cannot start
// a line of its own or drive a terminal; everything else is printed as it is. The HTML form
// escapes every value for the place it lands in.
std::string GenerateMarkdownReport(const DiagReport& r, const base::Clock& clock = base::RealClock());
std::string GeneratePlainTextReport(const DiagReport& r,
                                    const base::Clock& clock = base::RealClock());
// With anonymize and a domain, every occurrence of the domain (ignoring ASCII case) in the
// summary and the findings becomes "the site", and the page names "the site" instead of it.
std::string GenerateHTMLReport(const DiagReport& r, bool anonymize, std::string_view version,
                               const base::Clock& clock = base::RealClock());

// The window in words: "the last hour", "the last 24 hours", "the last 3 days", "the last 90
// minutes".
std::string oknoSlownie(int64_t minutes);

// The three forms by name: "html", "text", anything else Markdown.
enum class ReportFormat { kMarkdown, kText, kHTML };
ReportFormat ParseReportFormat(std::string_view name);
std::string RenderReport(const DiagReport& r, ReportFormat f, bool anonymize,
                         const base::Clock& clock = base::RealClock());

}  // namespace diagnostics
