// Reading and writing tables of the three shapes the tool meets: a typical agent file, a
// million members in random order, and one very large value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "huge_pages.hpp"
#include "json_reader.hpp"
#include "layout_writer.hpp"
#include "string_table.hpp"

namespace {

std::string typicalDocument() {
  std::string document = "{\n    \"IsImagedComputer\": \"false\"";
  std::mt19937 rng(40);
  for (int i = 1; i < 40; ++i) {
    document += ",\n    \"Member" + std::to_string(rng() % 100000) + "\": \"" +
                std::string(36, static_cast<char>('a' + i % 26)) + "\"";
  }
  return document + "\n}\n";
}

std::string manyMembersDocument() {
  std::vector<int> order(1'000'000);
  for (int i = 0; i < 1'000'000; ++i) order[i] = i;
  std::mt19937_64 rng(1'000'000);
  std::shuffle(order.begin(), order.end(), rng);
  std::string document = "{\"IsImagedComputer\": \"false\"";
  document.reserve(64'000'100);
  char line[96];
  for (int i : order) {
    const auto a = rng(), b = rng(), c = rng();
    std::snprintf(line, sizeof line, ",\"Member%07d\": \"%016llx%016llx%012llx\"", i,
                  static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                  static_cast<unsigned long long>(c & 0xFFFFFFFFFFFFull));
    document += line;
  }
  return document + "}";
}

std::string oneValueDocument() {
  return "{\"IsImagedComputer\": \"false\", \"Blob\": \"" + std::string(64 << 20, 'q') + "\"}";
}

const std::string& document(int shape) {
  static const std::string documents[] = {typicalDocument(), manyMembersDocument(),
                                          oneValueDocument()};
  return documents[shape];
}

void setLabel(benchmark::State& state, int shape) {
  static const char* const labels[] = {"40 members", "1,000,000 members", "one 64 MiB value"};
  state.SetLabel(labels[shape]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document(shape).size()));
}

// A copy of `text` in a fresh buffer, as the tool reads a file into one.
std::string freshCopy(const std::string& text) {
  std::string copy;
  copy.resize_and_overwrite(text.size(), [&](char* data, std::size_t size) {
    preferHugePages(data, size);
    std::memcpy(data, text.data(), size);
    return size;
  });
  return copy;
}

// Reading includes filling a fresh buffer with the document, as reading the file does.
void BM_Read(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  document(shape);  // built before the clock starts
  for (auto _ : state) {
    auto table = parseStringTable(freshCopy(document(shape)));
    benchmark::DoNotOptimize(table);
  }
  setLabel(state, shape);
}

void BM_Write(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  auto table = parseStringTable(document(shape));
  setMember(*table, "IsImagedComputer", "true");
  // As the tool writes: in pieces of 64 KiB, each handed on before the next is made.
  std::string chunk;
  chunk.reserve(1 << 17);
  for (auto _ : state) {
    LayoutCursor cursor;
    std::size_t written = 0;
    while (appendLayout(*table, cursor, chunk, 1 << 16)) {
      written += chunk.size();
      chunk.clear();
    }
    benchmark::DoNotOptimize(written);
  }
  setLabel(state, shape);
}

}  // namespace

BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
