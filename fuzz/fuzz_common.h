// fuzz_common - what every fuzz target shares: a clean run record per input,
// a log that goes nowhere (at level 4, so that every log line is formatted),
// and the input as a read-only stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/gateway_config.h"

// The log of every target: formatted in full, written to /dev/null.
inline std::FILE* fuzzQuietLog() {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) std::abort();
  return devnull;
}

// A fresh dvConfig, as at program start, logging everything to /dev/null.
inline void fuzzResetConfig() {
  dvConfig = GatewayConfig{};
  dvConfig.logStream = fuzzQuietLog();
  dvConfig.logLevel = 4;
}

// The input as a stream to read (nullptr for an empty input: fmemopen wants a size).
inline std::FILE* fuzzOpen(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return nullptr;
  return fmemopen(const_cast<std::uint8_t*>(data), size, "r");
}

// A broken property: a fault, not an uninteresting input.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
