#pragma once

#include "models/caller/upstream_call_error.hpp"

namespace plovrek::routing::strategies {

// How a strategy fails: with the error of its upstream calls (one call's, or the one that
// several failed calls make), or with one of its own (InvalidStrategy for an action of another
// strategy, StreamingUnsupported for a strategy that cannot stream). One type, so that a
// caller's error passes through a strategy unchanged.
using StrategyExecutionError = models::UpstreamCallError;

}  // namespace plovrek::routing::strategies
