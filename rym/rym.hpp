#pragma once

// The whole public API of rym.

#include <rym/numeric/diagnostics.hpp>
#include <rym/numeric/dense.hpp>
#include <rym/analysis/run_control.hpp>
