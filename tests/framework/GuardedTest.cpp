/*
 * Tests the Plugin guard helpers, which run a body and turn an exception it throws into a call of
 * a failure handler instead of letting it escape. A small boost statechart machine checks the
 * reaction forms. Working's react wraps one body in the guard named by the event, and the failure
 * either discards the event, stays, or transits to Safe; every text the log handler gets is
 * appended to Machine::lines. The plain, value-returning and typed variants are then checked
 * directly with lambdas that return, throw a std exception, or throw the int 7. Last,
 * logColourHtml is checked against a table of HTML colour strings.
 */
#include "shared/framework/Guarded.h"
#include "shared/framework/Logger.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state_machine.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sc = boost::statechart;

namespace {

// The body's behaviour and the guard that wraps it are picked apart, so each guard form can be
// checked against each kind of failure.
struct EvGo : sc::event<EvGo> {
    // Throw raises a std::runtime_error with the text "port gone"; ThrowOther throws the int 7,
    // which has no what(), and the guards report it as "unknown exception".
    enum What { Nothing, Throw, ThrowOther } what;
    // The same body through each guard: logged to Safe, logged staying, silent to Safe.
    enum Guard { Logged, Staying, Silent, Chosen } guard;
    explicit EvGo(What w, Guard g = Logged) : what(w), guard(g) {}
};
struct Working;
struct Safe;
// Machine starts in Working; lines lets tests count and compare the failures the log handler
// received.
struct Machine : sc::state_machine<Machine, Working> {
    std::vector<std::string> lines;
};
struct Working : sc::simple_state<Working, Machine> {
    using reactions = sc::custom_reaction<EvGo>;
    // Every branch wraps the same body, so only the guard differs between cases. A body that runs
    // through discards the event, leaving the machine in Working.
    sc::result react(const EvGo& ev) {
        auto body = [&]() -> sc::result {
            if (ev.what == EvGo::Throw) throw std::runtime_error("port gone");
            if (ev.what == EvGo::ThrowOther) throw 7;
            return discard_event();
        };
        // The "failed: " prefix is part of what the tests compare, e.g. "failed: port gone".
        auto log = [&](const char* what) { context<Machine>().lines.push_back(std::string("failed: ") + what); };
        switch (ev.guard) {
        case EvGo::Staying:
            // StayInState keeps the machine in Working even on failure, but the failure is still
            // logged once.
            return Plugin::guardedReaction<Plugin::StayInState>(*this, body, log);
        case EvGo::Silent:
            // On failure this goes to Safe without ever calling log, so lines stays empty.
            return Plugin::withoutLogLine<Safe>(*this, body);
        case EvGo::Chosen:
            // The failure picks the way out: a known one stays, an unknown one goes to Safe.
            return Plugin::guardedOr(body, [&](const char* what) -> sc::result {
                log(what);
                // The choice is made on the text, not the exception type: the int 7 arrives as
                // "unknown exception" and so transits to Safe.
                if (std::string(what) == "port gone")
                    return discard_event();
                return transit<Safe>();
            });
        default:
            // Logged, and any other guard value, logs one line and then transits to Safe on
            // failure.
            return Plugin::guardedReaction<Safe>(*this, body, log);
        }
    }
};
// Safe has no reactions; tests only ask, via state_cast, whether the machine ended here.
struct Safe : sc::simple_state<Safe, Machine> {};

} // namespace

// Each case builds a fresh machine, so a previous case's state or lines cannot carry over. Nothing
// stays in Working with no line.
TEST(Guarded, AReactionThatThrowsIsLoggedOnceAndLeavesForTheSafeState) {
    struct Case {
        EvGo::What what;
        bool safe;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {EvGo::Nothing, false, {}},
        {EvGo::Throw, true, {"failed: port gone"}},
        {EvGo::ThrowOther, true, {"failed: unknown exception"}},
    };
    for (const Case& c : cases) {
        Machine m;
        m.initiate();
        m.process_event(EvGo(c.what));
        // state_cast<const Safe*> is null unless Safe is active, so the comparison turns it into a
        // bool.
        EXPECT_EQ(m.state_cast<const Safe*>() != nullptr, c.safe) << int(c.what);
        EXPECT_EQ(m.lines, c.lines) << int(c.what);
        m.terminate();
    }
}

// Each What runs through the three other guards on separate machines. With Throw: Staying stays in
// Working with one line, Chosen discards because the text is "port gone", and Silent goes to Safe
// with no line.
TEST(Guarded, AReactionCanStayLetTheFailureChooseOrLeaveSilently) {
    for (const EvGo::What what : {EvGo::Nothing, EvGo::Throw, EvGo::ThrowOther}) {
        Machine staying;
        staying.initiate();
        staying.process_event(EvGo(what, EvGo::Staying));
        EXPECT_NE(staying.state_cast<const Working*>(), nullptr) << int(what);
        EXPECT_EQ(staying.lines.size(), what == EvGo::Nothing ? 0u : 1u) << int(what);
        staying.terminate();

        Machine chosen;
        chosen.initiate();
        chosen.process_event(EvGo(what, EvGo::Chosen));
        // Under Chosen only ThrowOther reaches Safe, because only its text differs from "port
        // gone".
        EXPECT_EQ(chosen.state_cast<const Safe*>() != nullptr, what == EvGo::ThrowOther) << int(what);
        EXPECT_EQ(chosen.lines.size(), what == EvGo::Nothing ? 0u : 1u) << int(what);
        chosen.terminate();

        Machine silent;
        silent.initiate();
        silent.process_event(EvGo(what, EvGo::Silent));
        EXPECT_EQ(silent.state_cast<const Safe*>() != nullptr, what != EvGo::Nothing) << int(what);
        EXPECT_TRUE(silent.lines.empty()) << int(what);
        silent.terminate();
    }
}

// guarded returns true when the body completes, and false after passing the exception's text to
// the handler. withoutLogLine gives the same result with no handler at all.
TEST(Guarded, PlainBodiesReportWhetherTheyRanThrough) {
    std::vector<std::string> lines;
    auto log = [&](const char* what) { lines.push_back(what); };
    EXPECT_TRUE(Plugin::guarded([] {}, log));
    EXPECT_FALSE(Plugin::guarded([] { throw std::runtime_error("cannot set baudrate"); }, log));
    EXPECT_EQ(lines, std::vector<std::string>{"cannot set baudrate"});

    EXPECT_TRUE(Plugin::withoutLogLine([] {}));
    EXPECT_FALSE(Plugin::withoutLogLine([] { throw std::runtime_error("ignored"); }));
}

// guardedOr returns the body's value, or on failure whatever the handler returns for the text.
// withoutLogLineOr takes a fixed fallback as its first argument instead.
TEST(Guarded, AValueComesFromTheBodyOrFromTheFailure) {
    std::vector<std::string> lines;
    auto failed = [&](const char* what) {
        lines.push_back(what);
        return std::string("failed: ") + what;
    };
    EXPECT_EQ(Plugin::guardedOr([] { return std::string("ai 2.1.0"); }, failed), "ai 2.1.0");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(Plugin::guardedOr([]() -> std::string { throw std::runtime_error("port gone"); }, failed),
              "failed: port gone");
    EXPECT_EQ(Plugin::guardedOr([]() -> std::string { throw 7; }, failed), "failed: unknown exception");
    EXPECT_EQ(lines, (std::vector<std::string>{"port gone", "unknown exception"}));

    EXPECT_EQ(Plugin::withoutLogLineOr(-1, [] { return 12; }), 12);
    EXPECT_EQ(Plugin::withoutLogLineOr(-1, []() -> int { throw std::runtime_error("port gone"); }), -1);
    EXPECT_EQ(Plugin::withoutLogLineOr(-1, []() -> int { throw 7; }), -1);
}

// Refused derives from std::runtime_error, so its what() is the text the handlers see.
TEST(Guarded, TheTypedVariantsCatchOnlyTheNamedClass) {
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("cannot set baudrate") {}
    };
    std::vector<std::string> lines;
    auto log = [&](const char* what) { lines.push_back(what); };
    auto refuse = [] { throw Refused(); };
    auto fail = [] { throw std::logic_error("port gone"); };

    EXPECT_TRUE(Plugin::guarded<Refused>([] {}, log));
    EXPECT_FALSE(Plugin::guarded<Refused>(refuse, log));
    EXPECT_EQ(lines, std::vector<std::string>{"cannot set baudrate"});
    // A std::logic_error is not a Refused, so it leaves the typed guard unchanged and the handler
    // is not called.
    EXPECT_THROW(Plugin::guarded<Refused>(fail, log), std::logic_error);
    // Still one line: the logic_error that escaped was never logged.
    EXPECT_EQ(lines.size(), 1u);

    EXPECT_TRUE(Plugin::withoutLogLine<Refused>([] {}));
    EXPECT_FALSE(Plugin::withoutLogLine<Refused>(refuse));
    EXPECT_THROW(Plugin::withoutLogLine<Refused>(fail), std::logic_error);

    auto refused = [](const char* what) { return std::string("refused: ") + what; };
    EXPECT_EQ(Plugin::guardedOr<Refused>([]() -> std::string { throw Refused(); }, refused),
              "refused: cannot set baudrate");
    EXPECT_EQ(Plugin::guardedOr<Refused>([] { return std::string("9600"); }, refused), "9600");
    EXPECT_THROW(Plugin::guardedOr<Refused>([]() -> std::string { throw std::logic_error("port gone"); }, refused),
                 std::logic_error);

    // A subclass of the named class counts as the class; the untyped forms take anything.
    EXPECT_FALSE(Plugin::guarded<std::runtime_error>(refuse, log));
    // The untyped form catches even a non-class value and reports it with the fixed text.
    EXPECT_FALSE(Plugin::guarded([] { throw 7; }, log));
    EXPECT_EQ(lines.back(), "unknown exception");
    // A caller that words the non-standard case apart tells it by the text's address.
    bool unknown = false;
    // This compares pointers, not characters. The runtime_error below carries the same words but a
    // different address, so only the non-std throw sets unknown.
    auto tell = [&](const char* what) { unknown = what == Plugin::kUnknownException; };
    Plugin::guarded([] { throw 7; }, tell);
    EXPECT_TRUE(unknown);
    Plugin::guarded([] { throw std::runtime_error("unknown exception"); }, tell);
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(Plugin::withoutLogLine([] { throw 7; }));
}

// Role colours share the values of their base colours: Error and Red both give "#FF0000", Received
// matches Green and Sent matches Blue. Goldenrod is the one lowercase string.
TEST(LogNames, ColoursNameTheHtmlColourTheyShow) {
    struct Case {
        LogColour colour;
        const char* html;
    };
    const Case cases[] = {
        {LogColour::Black, "#000000"}, {LogColour::Red, "#FF0000"},      {LogColour::Fuchsia, "#FF00FF"},
        {LogColour::Green, "#008000"}, {LogColour::Lime, "#00FF00"},     {LogColour::Blue, "#0000FF"},
        {LogColour::Aqua, "#00FFFF"},  {LogColour::Orange, "#FFA500"},   {LogColour::Goldenrod, "#b8860b"},
        {LogColour::Error, "#FF0000"}, {LogColour::Received, "#008000"}, {LogColour::Sent, "#0000FF"},
    };
    // The enum is passed as a raw int32_t, which is also streamed so a failure names the value.
    for (const Case& c : cases) EXPECT_STREQ(logColourHtml(int32_t(c.colour)), c.html) << int32_t(c.colour);
}
