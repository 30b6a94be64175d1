/*
 * Replays a KWP1281 recording through a two-state machine whose reactions write the bytes to send
 * into Sm::answer. CmdOther looks up an ordinary request in the table and sends its recorded
 * blocks one at a time, the next block on each acknowledgement 09 or repeat of the request.
 * CmdInfo, entered on the identification request 00, plays the groups 00_0, 00_1 and onward block
 * by block. A request that belongs to the other state is reposted and the machine transits, so the
 * new state answers it. Sm::fail answers 0A 00 and reports where it happened.
 */
#include "plugins/gantry/SmEcuKwp1281.h"

#include "shared/framework/Hex.h"

#include <boost/statechart/transition.hpp>

namespace SmEcuKwp1281 {


const std::string kAck("\x09", 1);
const std::string kNak("\x0a\x00", 2);
const std::string kIdentification("\x00", 1);

void Sm::fail(const char* where, const char* what) {
    answer = kNak;
    if (report) report(std::string("SmEcuKwp1281 ") + where + ": " + what);
}

sc::result CmdOther::react(const EvCmd& ev) {
    Sm& sm = context<Sm>();
    return guardedStep<CmdOther>(*this, "CmdOther", [&]() -> sc::result {
        const std::string& r = ev.request;
        if (r == kIdentification) {
            // The fresh CmdInfo loads group 00_0 in its constructor, so the reposted 00 gets that
            // group's first block.
            post_event(ev);
            return transit<CmdInfo>();
        }
        if (lastRequest.empty()) return startRequest(r);
        if (r == kAck) {
            if (lastRequest == kAck) {
                sm.answer = kAck;
            } else if (cursor < answers.size()) {
                sm.answer = nextAnswer();
            } else {
                // Example: after all three recorded blocks were sent, the next 09 is answered with
                // 09 and the request is forgotten.
                sm.answer = kAck; // the recorded answer is complete
                return transit<CmdOther>();
            }
            return discard_event();
        }
        if (r == lastRequest) {
            sm.answer = nextAnswer();
            return discard_event();
        }
        // Re-entering CmdOther clears lastRequest, so the reposted request reaches startRequest as
        // a new lookup.
        post_event(ev);
        return transit<CmdOther>();
    });
}

sc::result CmdOther::startRequest(const std::string& request) {
    Sm& sm = context<Sm>();
    if (request == kAck) {
        sm.answer = kAck;
        return discard_event();
    }
    auto found = sm.table->find(toHex(request));
    if (found == sm.table->end() || found->second.empty()) {
        sm.answer = kNak;
        return discard_event();
    }
    lastRequest = request;
    answers = found->second;
    cursor = 0;
    sm.answer = nextAnswer();
    return discard_event();
}

std::string CmdOther::nextAnswer() {
    if (lastRequest != kAck && cursor >= answers.size()) cursor = 0; // asked again: from the first block
    if (cursor < answers.size()) return fromHex(answers[cursor++].answer);
    return kAck;
}

CmdInfo::CmdInfo(my_context ctx) : my_base(ctx) {
    Plugin::guarded([&] { loadGroup(0); }, [&](const char* what) {
        context<Sm>().fail("CmdInfo", what);
        blocks.clear();
    });
}

bool CmdInfo::loadGroup(int n) {
    const AnswerTable& table = *context<Sm>().table;
    blocks.clear();
    cursor = 0;
    auto found = table.find("00_" + std::to_string(n));
    if (found == table.end() || found->second.empty()) return false;
    for (const auto& block : found->second) blocks.push_back(fromHex(block.answer));
    // The last group's first block is played with bit 7 of its second byte cleared.
    if (!table.count("00_" + std::to_string(n + 1)) && found->second.front().answer.size() >= 5 &&
        blocks.front().size() >= 2)
        blocks.front()[1] = char(static_cast<unsigned char>(blocks.front()[1]) & 0x7F);
    return true;
}

sc::result CmdInfo::react(const EvCmd& ev) {
    Sm& sm = context<Sm>();
    return guardedStep<CmdOther>(*this, "CmdInfo", [&]() -> sc::result {
        const std::string& r = ev.request;
        if (r != kIdentification && r != kAck) {
            post_event(ev);
            return transit<CmdOther>();
        }
        if (cursor < blocks.size()) {
            sm.answer = blocks[cursor++];
            return discard_event();
        }
        // Example: when there is no group 00_0, every 00 is answered with 09 instead of a search
        // through later groups.
        if (r == kAck || (groupCounter == 0 && blocks.empty())) {
            // Exhausted, or a recording without identification: acknowledge and end here.
            sm.answer = kAck;
            return discard_event();
        }
        ++groupCounter;
        if (loadGroup(groupCounter)) {
            sm.answer = blocks[cursor++];
            return discard_event();
        }
        // A fresh CmdInfo starts with groupCounter 0 and group 00_0 loaded, so this request gets
        // that group's first block.
        post_event(ev); // after the last group: start again with group 00_0
        return transit<CmdInfo>();
    });
}

} // namespace SmEcuKwp1281
