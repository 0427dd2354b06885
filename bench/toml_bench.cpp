// Parsing throughput of our TOML reader against toml++ (header-only, used
// only here) on the same generated document of about 1 MB, in one run.
// Each benchmark reports bytes per second over the whole document.
#define TOML_HEADER_ONLY 1
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <string>

#include "toml/toml.hpp"

namespace {

// A configuration-like document of TOML both readers accept (TOML 1.0
// forms): tables with strings, integers, floats, booleans, date-times,
// arrays, inline tables, arrays of tables and comments.
std::string MakeDocument(size_t targetSize) {
  std::string doc;
  doc.reserve(targetSize + 4096);
  doc += "# generated benchmark document\ntitle = \"lumenwatch benchmark\"\n\n";
  for (int i = 0; doc.size() < targetSize; ++i) {
    doc += fmt::format("[section{}]\n", i);
    doc += fmt::format("name = \"device number {} on the \\\"desk\\\" strip\"\n", i);
    doc += fmt::format("path = '/dev/serial/by-id/usb-1a86_USB_Serial-if00-port{}'\n", i);
    doc += fmt::format("id = {}\nmask = 0x{:04X}\nbig = {}_000\n", i * 7919, i & 0xFFFF, i + 1);
    doc += fmt::format("ratio = {}.{:03}\nscale = 1.5e-3\nenabled = {}\n", i % 100, i % 1000,
                       i % 2 == 0 ? "true" : "false");
    doc += "created = 1979-05-27T07:32:00Z\nday = 2024-02-29\n";
    doc += "tags = [\"alpha\", \"beta\", \"gamma\", \"delta\"]  # four tags\n";
    doc += fmt::format("levels = [{}, {}, {}, {}, {}]\n", i, i + 1, i + 2, i + 3, i + 4);
    doc += fmt::format("colour = {{ r = {}, g = {}, b = {} }}\n", i % 256, (i * 3) % 256,
                       (i * 7) % 256);
    doc += "description = \"\"\"\nA longer text that runs\nover two lines.\"\"\"\n";
    doc += fmt::format("[[section{}.output]]\nkind = \"relay\"\nchannel = {}\n", i, i % 8);
    doc += fmt::format("[[section{}.output]]\nkind = \"openrgb\"\nport = 6742\n\n", i);
  }
  return doc;
}

const std::string& Document() {
  static const std::string doc = MakeDocument(1 << 20);
  return doc;
}

void BM_Lumenwatch(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto t = toml::Parse(doc);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Lumenwatch)->Unit(benchmark::kMillisecond);

void BM_TomlPlusPlus(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    try {
      ::toml::table t = ::toml::parse(doc);
      benchmark::DoNotOptimize(t.size());
    } catch (const ::toml::parse_error& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TomlPlusPlus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
