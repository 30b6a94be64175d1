/*
 * Answers each request of the stateless responders from the table alone: the recorded answers are
 * turned from hexadecimal into bytes. When there are none and the machine asks for it, a single
 * negative response 7F with address -1 is used instead. A failure during the lookup clears the
 * answers and reports the machine's name.
 */
#include "plugins/gantry/SmEcuTable.h"

#include "shared/framework/Hex.h"

#include <boost/statechart/transition.hpp>

namespace SmEcuTable {

EmuAnswers recordedAnswers(const AnswerTable& table, const std::string& request) {
    EmuAnswers out;
    auto found = table.find(toHex(request));
    if (found == table.end()) return out;
    out.reserve(found->second.size());
    for (const auto& answer : found->second) out.emplace_back(fromHex(answer.answer), answer.address);
    return out;
}

std::string negativeResponse(const std::string& request) {
    std::string answer("\x7f\x00\x11", 3);
    if (request.empty()) return answer;
    answer[1] = request[0];
    // Example: request 21 05 gives 7F 21 31, and request 22 F1 90 gives 7F 22 11.
    if (request[0] == 0x21) answer[2] = 0x31;
    return answer;
}

sc::result CmdOther::react(const EvCmd& ev) {
    Sm& sm = context<Sm>();
    Plugin::guarded([&] {
        sm.answers = recordedAnswers(*sm.table, ev.request);
        if (sm.answers.empty() && sm.negativeWhenMissing) sm.answers.emplace_back(negativeResponse(ev.request), -1);
    }, [&](const char* what) {
        sm.answers.clear();
        if (sm.report) sm.report(std::string(sm.name) + " CmdOther: " + what);
    });
    return transit<CmdOther>(); // afresh for the next request
}

} // namespace SmEcuTable
