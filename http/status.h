#pragma once
// The two pages of `karbex http` that show how the site stands, from the roots of
// Corvix.Ini: "/" for a person in a browser, "/metrics" for Prometheus. Both read the
// folders and data files as they are at the call (read-only, through the container's
// reader) and never fail as a whole: a root, folder or data file that cannot be read is
// shown as such.
#include <string>
#include <vector>

#include "http/request_stats.h"
#include "http/site_status.h"

namespace http {

// A whole HTML document (UTF-8), self-contained: no script or style from elsewhere.
std::string RenderStatusPage(const std::vector<std::string>& roots);

// The Prometheus text format, version 0.0.4.
std::string RenderMetrics(const std::vector<std::string>& roots, const TRequestStatsSnapshot& requests);

// The same two from a site's status read before (ReadSiteStatus): for tests and
// benchmarks that look at one reading twice. The page draws block maps only when the
// reading has their cells.
std::string RenderStatusPage(const TSiteStatus& site, const TStatusOptions& options);
std::string RenderMetrics(const TSiteStatus& site, const TRequestStatsSnapshot& requests);

}  // namespace http
