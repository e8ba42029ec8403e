// The optional DPI program, started after each applied layout with the
// layout's DPI as its one argument. The server never waits for it: it runs
// as the child of a short-lived child, so the system reaps it and it never
// lingers as a zombie of the server, and it inherits none of the server's
// descriptors beyond standard output and error.
#pragma once

#include <cstdint>
#include <string>

#include "multimon/monitor.h"

namespace multimon {
namespace x11 {
namespace server {

constexpr uint32_t MIN_DPI_SCALE = 25;
constexpr uint32_t MAX_DPI_SCALE = 500;

// The smallest of the primary monitor's scale (100 without a primary) and
// every monitor's scale, clamped to [25, 500] %, at 96 DPI per 100 %.
uint32_t ComputeDpi(const MonitorList& list);

// Starts program with dpi in decimal as its only argument and returns at
// once; failures to start are logged under category ("fork failed" here,
// "exec failed" by the child).
void StartDpiProgram(const std::string& program, uint32_t dpi, const char* category);

}  // namespace server
}  // namespace x11
}  // namespace multimon
