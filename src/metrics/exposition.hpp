#pragma once

#include <span>
#include <string>

#include "metrics/metric.hpp"

namespace plovrek::metrics {

// Content type of the text exposition format written below.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4";

// The Prometheus text exposition format (0.0.4) of gathered families: "# HELP" and "# TYPE" per
// family, then its samples; histograms as cumulative "_bucket" lines with "le" last and "+Inf"
// at the end, then "_sum" and "_count". Label values and help texts are escaped so that no
// value can break a line or forge a series.
std::string encode_text(std::span<const MetricFamily> families);
void encode_text(std::span<const MetricFamily> families, std::string& out);

// A sample value as the format writes it: shortest round-trip digits without exponent and
// without ".0" on whole values; "+Inf", "-Inf", "NaN" for non-finite values.
std::string format_value(double value);

}  // namespace plovrek::metrics
