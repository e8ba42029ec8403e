// A 16 KiB bulk transfer through the USB-redirection wire format: the OUT
// request and the IN response, each serialised with its header and parsed
// back in place, against a memcpy of the same number of bytes in the same
// run. The payload is copied once (into the message) and parsing leaves a
// view; the allocation counters (operator new and, through the linker's
// wrap, malloc) show none per message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "usb/protocol/messages.h"
#include "usb/protocol/transfer.h"

namespace {
uint64_t g_allocations = 0;
}

extern "C" void* __real_malloc(size_t n);
extern "C" void* __wrap_malloc(size_t n) {
  ++g_allocations;
  return __real_malloc(n);
}

// Counted once: straight to the real malloc.
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = __real_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

using namespace usb::protocol;

constexpr uint64_t kPayload = 16384;
// Header, first word, bulk URB (16), buffer length: 36 bytes before the data.
constexpr uint64_t kRequestOverhead = Header::SIZE + 4 + 16 + 4;
// Header, request id, result length, result header (8), hResult, output size.
constexpr uint64_t kResponseOverhead = Header::SIZE + 4 + 4 + 8 + 4 + 4;
static_assert(kRequestOverhead == kResponseOverhead, "one memcpy baseline for both");

usb::Urb BulkOut() {
  usb::Urb urb(usb::Urb::BULK_OR_INTERRUPT_TRANSFER);
  urb.requestId = 7;
  *urb.GetBody<usb::UrbBulkOrInterruptTransfer>() = {0x02, 2};
  return urb;
}

void Report(benchmark::State& state, uint64_t bytes, uint64_t allocations) {
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["allocs/msg"] = double(allocations) / double(state.iterations());
}

void BM_Memcpy(benchmark::State& state) {
  uint64_t n = uint64_t(state.range(0));
  std::vector<uint8_t> src(n, 0x5A), dst(n);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  Report(state, n, 0);
}
BENCHMARK(BM_Memcpy)->Arg(kRequestOverhead + kPayload);

// The payload size is the argument: 16 KiB, and 0 for the fixed cost of a message.
void BM_BulkOutRequest(benchmark::State& state) {
  const uint64_t payload = uint64_t(state.range(0));
  std::vector<uint8_t> data(payload + 1, 0x5A), wire(kRequestOverhead + payload);
  const usb::Urb urb = BulkOut();
  uint64_t before = g_allocations;
  for (auto _ : state) {
    // The data as the USB/IP side holds it: a view of its receive buffer.
    TransferRequest request(urb, usb::Payload::View(data.data(), payload));
    encoding::Writer w(wire.data(), wire.size());
    SerializeMessage(w, 1, Header::TRANSFER_REQUEST, request);

    encoding::Reader r(wire.data(), w.Size());
    Header header;
    TransferRequest parsed;
    if (!header.ParseInPlace(r).IsOk() || !parsed.ParseInPlace(r).IsOk() || parsed.data.Size() != payload) abort();
    benchmark::DoNotOptimize(parsed.data.Data());
    benchmark::ClobberMemory();
  }
  Report(state, kRequestOverhead + payload, g_allocations - before);
}
BENCHMARK(BM_BulkOutRequest)->Arg(kPayload)->Arg(0);

void BM_BulkInResponse(benchmark::State& state) {
  const uint64_t payload = uint64_t(state.range(0));
  std::vector<uint8_t> data(payload + 1, 0xA5), wire(kResponseOverhead + payload);
  const usb::UrbResult result(usb::Urb::BULK_OR_INTERRUPT_TRANSFER);
  uint64_t before = g_allocations;
  for (auto _ : state) {
    TransferResponse response(7, result, 0, usb::Payload::View(data.data(), payload));
    encoding::Writer w(wire.data(), wire.size());
    SerializeMessage(w, 1, Header::TRANSFER_RSP, response);

    encoding::Reader r(wire.data(), w.Size());
    Header header;
    TransferResponse parsed;
    if (!header.ParseInPlace(r).IsOk() ||
        !parsed.ParseInPlace(r, TransferRequest::IN, usb::Urb::BULK_OR_INTERRUPT_TRANSFER).IsOk() ||
        parsed.output.Size() != payload)
      abort();
    benchmark::DoNotOptimize(parsed.output.Data());
    benchmark::ClobberMemory();
  }
  Report(state, kResponseOverhead + payload, g_allocations - before);
}
BENCHMARK(BM_BulkInResponse)->Arg(kPayload)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
