/*
 * Copies the lock-free traffic counters into the host's KestroLinkStatistics structure and renders
 * them as one trace line. summary fills a structure through snapshot and prints from it, so the
 * line shows the values a host would get. Late answers and reconnections are not counted here;
 * callers pass them in.
 */
#include "link/link_statistics.h"

#include <sstream>

namespace kestro {

void LinkStatistics::snapshot(KestroLinkStatistics& out, std::uint64_t lateAnswers, std::uint64_t reconnections) const {
    // Relaxed loads match the relaxed increments, since each counter is read on its own.
    auto get = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
    out.framesSent = get(framesSent);
    out.acknowledged = get(acknowledged);
    out.timedOut = get(timedOut);
    out.retried = get(retried);
    out.naks = get(naks);
    out.checksumErrors = get(checksumErrors);
    out.resyncs = get(resyncs);
    out.droppedUnits = get(droppedUnits);
    out.lateAnswers = lateAnswers;
    out.reconnections = reconnections;
    for (std::size_t i = 0; i < roundTrip.size(); ++i) out.roundTripUs[i] = get(roundTrip[i]);
}

std::string LinkStatistics::summary(std::uint64_t lateAnswers, std::uint64_t reconnections) const {
    KestroLinkStatistics s{};
    snapshot(s, lateAnswers, reconnections);
    std::ostringstream line;
    line << "Link statistics: sent " << s.framesSent << ", acknowledged " << s.acknowledged << ", timed out "
         << s.timedOut << ", retried " << s.retried << ", NAK " << s.naks << ", checksum errors " << s.checksumErrors
         << ", resynchronisations " << s.resyncs << ", dropped units " << s.droppedUnits << ", late answers "
         << s.lateAnswers << ", reconnections " << s.reconnections << ", round trip us";
    for (std::size_t i = 0; i < roundTrip.size(); ++i) {
        // Each bucket is labelled by its exclusive upper bound, so the first prints " <100:n". The
        // one bucket past the last bound (100000 µs) prints " more:n".
        if (i < kBucketBoundsUs.size())
            line << " <" << kBucketBoundsUs[i];
        else
            line << " more";
        line << ":" << s.roundTripUs[i];
    }
    // Not in the public structure (its size is fixed for hosts): in the trace only.
    if (const auto dropped = captureDropped.load(std::memory_order_relaxed); dropped > 0)
        line << ", capture records dropped " << dropped;
    return line.str();
}

}  // namespace kestro
