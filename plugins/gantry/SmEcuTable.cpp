#include "plugins/gantry/SmEcuTable.h"

#include "plugins/gantry/RecordingText.h"

namespace SmEcuTable {

EmuAnswers recordedAnswers(const AnswerTable& table, const std::string& request) {
    EmuAnswers out;
    auto found = table.find(GantryRecording::bytesToText(request));
    if (found == table.end()) return out;
    out.reserve(found->second.size());
    for (const auto& answer : found->second) out.emplace_back(GantryRecording::textToBytes(answer.first), answer.second);
    return out;
}

std::string negativeResponse(const std::string& request) {
    std::string answer("\x7f\x00\x11", 3);
    if (request.empty()) return answer;
    answer[1] = request[0];
    if (request[0] == 0x21) answer[2] = 0x31;
    return answer;
}

} // namespace SmEcuTable
