// libFuzzer target: the frame reader against the framing rule, for any
// stream, any way of cutting it into reads and any bytes the line marks
// damaged. A difference aborts, as does anything the sanitizers catch.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "frame_rule.h"
#include "serial/frame_reader.h"

namespace {

[[noreturn]] void differ(const char* what, unsigned long long got, unsigned long long expected)
{
    std::fprintf(stderr, "frame reader differs from the rule: %s %llu, rule %llu\n", what, got, expected);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // How to cut and mark comes first, so the fuzzer mutates it like the rest.
    const auto plan = input.ConsumeIntegral<std::uint32_t>();
    const auto markOneIn = input.ConsumeIntegralInRange<unsigned>(0, 64); // 0: no marks at all
    const auto longestRead = input.ConsumeIntegralInRange<unsigned>(1, 64);
    const std::vector<std::uint8_t> stream = input.ConsumeRemainingBytes<std::uint8_t>();

    std::minstd_rand rng(plan);
    std::vector<bool> marks(stream.size(), false);
    if (markOneIn > 0)
        for (std::size_t i = 0; i < marks.size(); ++i)
            marks[i] = rng() % markOneIn == 0;

    tarnwick::FrameReader reader;
    std::vector<tarnwick::Frame> got;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t len = std::min<std::size_t>(1 + rng() % longestRead, stream.size() - at);
        const std::vector<bool> chunkMarks(marks.begin() + std::ptrdiff_t(at),
                                           marks.begin() + std::ptrdiff_t(at + len));
        // Marks passed, or (when there are none) left out as the serial layer does.
        reader.feed(reinterpret_cast<const char*>(stream.data() + at), len,
                    markOneIn > 0 ? chunkMarks : std::vector<bool> {});
        at += len;
        // The handler may take frames after each read or let a few reads pile up.
        if (rng() % 4 != 0 || at == stream.size())
            while (const auto f = reader.next())
                got.push_back(*f);
        if (reader.bytesNeeded() != (reader.held() >= 12 ? 0 : 12 - reader.held()))
            differ("bytesNeeded", reader.bytesNeeded(), 12 - reader.held());
    }

    const tarnwick::test::RuleOutcome rule = tarnwick::test::applyFrameRule(stream.data(), stream.size(), marks);
    if (got.size() != rule.frames.size())
        differ("frames", got.size(), rule.frames.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].readings != rule.frames[i].readings)
            differ("readings of frame", i, i);
    if (reader.framesAccepted() != rule.frames.size())
        differ("framesAccepted", reader.framesAccepted(), rule.frames.size());
    if (reader.held() != rule.held)
        differ("held", reader.held(), rule.held);
    if (reader.droppedBytes() != rule.dropped)
        differ("droppedBytes", reader.droppedBytes(), rule.dropped);
    if (reader.rejectedStretches() != rule.stretches)
        differ("rejectedStretches", reader.rejectedStretches(), rule.stretches);
    if (reader.held() + reader.droppedBytes() + 12 * reader.framesAccepted() != stream.size())
        differ("bytes accounted", reader.held() + reader.droppedBytes() + 12 * reader.framesAccepted(), stream.size());
    return 0;
}
