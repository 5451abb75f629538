// A deterministic generator of report documents for the benchmarks: an
// array of records with nested "_items", units, "_properties", dates, data
// and strings, whose XML form is about the size asked for.
#pragma once

#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <cstdint>

namespace rg::bench {

// The same seed and size give the same document on every machine.
PlistValue generateReport(std::size_t xmlBytes, std::uint64_t seed = 1);

// The size of value in the XML writer's layout (tab indentation, one element
// per line), give or take the digits of reals; cheap enough to steer the generator.
std::size_t estimateXmlSize(const PlistValue& value);

}  // namespace rg::bench
