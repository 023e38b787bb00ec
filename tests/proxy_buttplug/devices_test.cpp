// The device registry and the descriptor forms of the older message versions.
#include <gtest/gtest.h>

#include <set>

#include "buttplug_fixture.hpp"
#include "proxy_buttplug/devices.hpp"

using namespace fakes;
using nlohmann::json;
using namespace std::chrono_literals;
using proxy_buttplug::downgrade_descriptor;

namespace {

// The worked descriptor: one LinearCmd entry with 50 steps, two Vibrate scalars (one with 20
// steps, one with none) and one Oscillate scalar. Every version's expected form below is derived
// from these counts.
const json WORKED = json::parse(
    R"({"DeviceDisplayName":"A","DeviceMessageTimingGap":50,"DeviceMessages":{"LinearCmd":[{"StepCount":50}],"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20},{"ActuatorType":"Oscillate","StepCount":10},{"ActuatorType":"Vibrate"}],"StopDeviceCmd":{}}})");

// Takes the descriptor by value, so the caller's json stays untouched. The stored form carries the
// index the registry assigned.
json with_index(json d, int index) {
    d["DeviceIndex"] = index;
    return d;
}

// Builds a descriptor named N around raw DeviceMessages text, so each case below writes only the
// part being rewritten.
json messages(const char* scalar_and_more) {
    return json::parse(std::string(R"({"DeviceName":"N","DeviceMessages":)") + scalar_and_more + "}");
}

}  // namespace

TEST(DescriptorRewriting, TheWorkedExampleInEveryVersion) {
    const json stored = with_index(WORKED, 0);
    // Version 0 keeps only names. The vibrators give SingleMotorVibrateCmd and the LinearCmd gives
    // FleshlightLaunchFW12Cmd. The display name and the timing gap are dropped.
    EXPECT_EQ(
        downgrade_descriptor(stored, 0),
        json::parse(
            R"({"DeviceIndex":0,"DeviceMessages":["SingleMotorVibrateCmd","FleshlightLaunchFW12Cmd","StopDeviceCmd"]})"));
    // Version 1 counts features: the two Vibrate scalars make VibrateCmd FeatureCount 2. The
    // Oscillate entry is left out because Vibrate entries exist, and the version-0 names stay
    // alongside.
    EXPECT_EQ(
        downgrade_descriptor(stored, 1),
        json::parse(
            R"({"DeviceIndex":0,"DeviceMessages":{"FleshlightLaunchFW12Cmd":{},"LinearCmd":{"FeatureCount":1},"SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2}}})"));
    // Version 2 adds step counts and drops the version-0 names. The second Vibrate scalar has no
    // count, so it gets 100, giving [20,100].
    EXPECT_EQ(
        downgrade_descriptor(stored, 2),
        json::parse(
            R"({"DeviceIndex":0,"DeviceMessages":{"LinearCmd":{"FeatureCount":1,"StepCount":[50]},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2,"StepCount":[20,100]}}})"));
    // Version 3, and any version above it, returns the stored form as it is.
    EXPECT_EQ(downgrade_descriptor(stored, 3), stored);
    EXPECT_EQ(downgrade_descriptor(stored, 9), stored);
    EXPECT_EQ(stored, with_index(WORKED, 0));  // the input is left alone
}

TEST(DescriptorRewriting, ActuatorTypesStepCountsAndOddShapes) {
    struct Case {
        json descriptor;
        std::uint64_t version;
        json device_messages;  // null: the descriptor comes back unchanged
    };
    // Actuator types match case-sensitively, so a lowercase "vibrate" counts as another type. A
    // ScalarCmd that is no array yields no vibrators.
    const Case cases[] = {
        // Only Oscillate entries: they are the vibrators, with their step counts.
        {messages(R"({"ScalarCmd":[{"ActuatorType":"Oscillate","StepCount":7},{"ActuatorType":"Oscillate"}]})"), 2,
         json::parse(R"({"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2,"StepCount":[7,100]}})")},
        // Other types only: no vibrators.
        {messages(R"({"ScalarCmd":[{"ActuatorType":"Constrict","StepCount":7},{"ActuatorType":"vibrate"}]})"), 0,
         json::parse(R"(["StopDeviceCmd"])")},
        {messages(R"({"ScalarCmd":[{"ActuatorType":"Inflate"}],"LinearCmd":[{"StepCount":3}]})"), 0,
         json::parse(R"(["FleshlightLaunchFW12Cmd","StopDeviceCmd"])")},
        // Entries without a text type, or no object at all, count as Vibrate; bad step counts give 100.
        {messages(
             R"({"ScalarCmd":[5,{"StepCount":-2},{"ActuatorType":3,"StepCount":4.5},{"ActuatorType":"Vibrate","StepCount":"9"}]})"),
         2, json::parse(R"({"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":4,"StepCount":[100,100,100,100]}})")},
        // Empty LinearCmd: no LinearCmd and no FleshlightLaunchFW12Cmd.
        {messages(R"({"LinearCmd":[],"ScalarCmd":"x"})"), 1, json::parse(R"({"StopDeviceCmd":{}})")},
        {messages(R"({"LinearCmd":[]})"), 0, json::parse(R"(["StopDeviceCmd"])")},
        // Rotation: version 1 and 2 only; never a version-0 name.
        {messages(R"({"RotateCmd":[{"StepCount":12},7],"SensorReadCmd":[{}]})"), 1,
         json::parse(R"({"RotateCmd":{"FeatureCount":2},"StopDeviceCmd":{}})")},
        {messages(R"({"RotateCmd":[{"StepCount":12},7]})"), 2,
         json::parse(R"({"RotateCmd":{"FeatureCount":2,"StepCount":[12,100]},"StopDeviceCmd":{}})")},
        {messages(R"({"RotateCmd":[{"StepCount":12}]})"), 0, json::parse(R"(["StopDeviceCmd"])")},
        {messages(R"({"LinearCmd":[{"StepCount":3},{}]})"), 2,
         json::parse(R"({"LinearCmd":{"FeatureCount":2,"StepCount":[3,100]},"StopDeviceCmd":{}})")},
    };
    for (const auto& c : cases) {
        json out = downgrade_descriptor(c.descriptor, c.version);
        // Only DeviceMessages is expected to change; other fields such as DeviceName carry
        // through.
        json expected = c.descriptor;
        expected["DeviceMessages"] = c.device_messages;
        EXPECT_EQ(out, expected) << c.descriptor << " v" << c.version;
    }
    // No "DeviceMessages" object (an array, missing, no object at all): unchanged in every version.
    const json unchanged[] = {
        json::parse(R"({"DeviceDisplayName":"A","DeviceMessageTimingGap":5,"DeviceMessages":[{"ScalarCmd":[]}]})"),
        json::parse(R"({"DeviceDisplayName":"A"})"), json(nullptr), json::array({1}), json("text")};
    for (const auto& d : unchanged)
        for (std::uint64_t v = 0; v <= 3; ++v) EXPECT_EQ(downgrade_descriptor(d, v), d) << d << " v" << v;
}

TEST_F(ButtplugServer, EachGameIsToldOfANewDeviceInItsOwnVersion) {
    auto v0 = game(0);
    auto v2 = game(2);
    auto none = game();
    // Waits for all three registrations, so each game is present when the toy-added broadcast goes
    // out.
    ASSERT_TRUE(eventually([] { return registered_games() == 3; }));
    json sent = WORKED;
    sent["DeviceIndex"] = 7;  // overwritten by the registry
    page->send_json({{"type", "toy-added"}, {"backend_key", "lovense:1"}, {"descriptor", sent}});

    // Events carry Id 0 and come one to a frame, wrapped in a one-element array.
    auto added = [](json d) {
        d["Id"] = 0;
        return json::array({{{"DeviceAdded", d}}});
    };
    const json stored = with_index(WORKED, 0);
    EXPECT_EQ(v0->next_json(), added(downgrade_descriptor(stored, 0)));
    EXPECT_EQ(v2->next_json(), added(downgrade_descriptor(stored, 2)));
    // A game that never stated a version gets the stored form, with index 0 in it.
    EXPECT_EQ(none->next_json(), added(stored));

    // The device list: in each game's version, with "DeviceIndex" and without "Id".
    v0->send(R"([{"RequestDeviceList":{"Id":4}}])");
    // The list echoes the request's Id 4, and its devices carry no Id of their own.
    EXPECT_EQ(v0->next_json(),
              json::array({{{"DeviceList", {{"Devices", {downgrade_descriptor(stored, 0)}}, {"Id", 4}}}}}));
    none->send(R"([{"RequestDeviceList":{"Id":5}}])");
    EXPECT_EQ(none->next_json(), json::array({{{"DeviceList", {{"Devices", {stored}}, {"Id", 5}}}}}));

    // A descriptor that is no object is stored and announced as it is.
    page->send(R"({"type":"toy-added","backend_key":"odd","descriptor":null})");
    // A null descriptor gets no DeviceIndex written into it.
    EXPECT_EQ(v2->next(), R"([{"DeviceAdded":null}])");
}

TEST_F(ButtplugServer, RemovingAKeyRemovesEveryDeviceWithItInOneFrame) {
    auto g = game(1);
    page->send(R"({"type":"toy-added","backend_key":"same","descriptor":{}})");
    page->send(R"({"type":"toy-added","backend_key":"same","descriptor":{}})");
    // Two adds under one key make two devices, with indices 0 and 1.
    EXPECT_EQ(g->next(), R"([{"DeviceAdded":{"DeviceIndex":0,"Id":0}}])");
    EXPECT_EQ(g->next(), R"([{"DeviceAdded":{"DeviceIndex":1,"Id":0}}])");
    auto late = game(3);
    // The version-3 game joined after both adds and saw neither of them. It must still be
    // registered before the removal so that it receives it.
    ASSERT_TRUE(eventually([] { return registered_games() == 2; }));
    // The unknown key produces no frame, so the first frame each game reads is the removal of
    // "same".
    page->send(R"({"type":"toy-removed","backend_key":"missing"})");
    page->send(R"({"type":"toy-removed","backend_key":"same"})");
    for (auto* peer : {g.get(), late.get()}) {
        auto removed = peer->next_json();
        // Both removals share one frame. Their order within it is not fixed, hence the set.
        ASSERT_EQ(removed.size(), 2u) << removed;
        std::set<int> indices;
        for (const auto& e : removed) {
            EXPECT_EQ(e["DeviceRemoved"]["Id"], 0);
            indices.insert(e["DeviceRemoved"]["DeviceIndex"].get<int>());
        }
        EXPECT_EQ(indices, (std::set<int>{0, 1}));
    }
    // Indices are not reused.
    page->send(R"({"type":"toy-added","backend_key":"next","descriptor":{}})");
    // The next device gets index 2; freed indices are not handed out again.
    EXPECT_EQ(g->next(), R"([{"DeviceAdded":{"DeviceIndex":2,"Id":0}}])");
    g->send(R"([{"RequestDeviceList":{"Id":8}}])");
    // The empty descriptor has no DeviceMessages, so version 1 lists it as its index alone.
    EXPECT_EQ(g->next(), R"([{"DeviceList":{"Devices":[{"DeviceIndex":2}],"Id":8}}])");
    // The late game also gets the DeviceAdded for index 2, and after that nothing more is pending.
    EXPECT_TRUE(late->next().has_value());
    EXPECT_TRUE(late->quiet_for(100ms));
}

TEST_F(ButtplugServer, AVersionTwoGameHandshakesAndListsTheDevicesInVersionTwoForm) {
    page->send_json({{"type", "toy-added"}, {"backend_key", "k"}, {"descriptor", WORKED}});
    // Makes sure the toy is registered before the game connects and asks for the list.
    page_sync();
    auto g = game();
    // The game connects without a version, so the MessageVersion in RequestServerInfo decides the
    // form of its later lists.
    g->send(R"([{"RequestServerInfo":{"ClientName":"older game","Id":1,"MessageVersion":2}}])");
    EXPECT_EQ(g->next(), R"([{"ServerInfo":{"Id":1,"MaxPingTime":0,"MessageVersion":2,"ServerName":"Sorvalinth"}}])");
    g->send(R"([{"RequestDeviceList":{"Id":2}}])");
    EXPECT_EQ(
        g->next_json(),
        json::parse(
            R"([{"DeviceList":{"Devices":[{"DeviceIndex":0,"DeviceMessages":{"LinearCmd":{"FeatureCount":1,"StepCount":[50]},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2,"StepCount":[20,100]}}}],"Id":2}}])"));
    // The command goes both ways. The game gets Ok with its own Id, and the page gets the message
    // under "cmd" and "data" as a buttplug-cmd.
    g->send(R"([{"VibrateCmd":{"Id":3,"DeviceIndex":0,"Speeds":[{"Index":0,"Speed":0.5}]}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":3}}])");
    EXPECT_EQ(
        page_next(),
        json::parse(
            R"({"cmd":"VibrateCmd","data":{"DeviceIndex":0,"Id":3,"Speeds":[{"Index":0,"Speed":0.5}]},"type":"buttplug-cmd"})"));
}
