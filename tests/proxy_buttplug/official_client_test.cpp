// Clients that no one here wrote: the official Buttplug JavaScript client, current (message
// version 3) and an older generation (message version 1), run under Node against the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "buttplug_fixture.hpp"

using nlohmann::json;

namespace {

// Holds one Node run. status stays -1 when node never ran, because node_modules is missing or
// popen failed. Otherwise it is the wait status from pclose, which is 0 only when the script
// exited with code 0.
struct NodeRun {
    int status = -1;
    std::string output;
};

// Runs a script from tests/buttplug-js under Node, with the server's port as its only argument.
// stderr is merged into the captured output, so a failed assertion prints everything the client
// wrote.
NodeRun run_node(const std::string& script, std::uint16_t port) {
    const std::string dir = std::string(SORV_SOURCE_DIR) + "/tests/buttplug-js";
    NodeRun run;
    // Checks before spawning so a missing install yields a readable message. status stays -1, so
    // the caller's ASSERT_EQ on 0 fails and shows this text.
    if (!std::filesystem::exists(dir + "/node_modules")) {
        run.output = "tests/buttplug-js/node_modules is missing: run scripts/install-test-deps";
        return run;
    }
    const std::string command = "cd '" + dir + "' && node " + script + " " + std::to_string(port) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    run.status = ::pclose(pipe);
    return run;
}

// The page messages seen until the first buttplug-cmd with the given name.
json find_command(ButtplugServer& t, const std::string& name) {
    // Looks at no more than 20 page messages before giving up. The null it then returns fails the
    // caller's is_object() check.
    for (int i = 0; i < 20; ++i) {
        json m = t.page_next();
        if (m.value("type", "") == "buttplug-cmd" && m.value("cmd", "") == name) return m;
    }
    return nullptr;
}

}  // namespace

TEST_F(ButtplugServer, OfficialJavaScriptClientConnectsSeesTheDeviceAndVibrates) {
    page->send(
        R"({"type":"toy-added","backend_key":"page:1","descriptor":{"DeviceName":"Page Vibe","DeviceDisplayName":"My toy","DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate","FeatureDescriptor":"motor","StepCount":20}],"StopDeviceCmd":{}}}})");
    // The page's toy-added goes before the client starts, and page_sync comes between them.
    page_sync();
    auto run = run_node("client_v3.js", port);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(R"({"step":"device","name":"Page Vibe","index":0,"vibrators":1})"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(R"({"step":"vibrated"})"), std::string::npos) << run.output;
    EXPECT_TRUE(fakes::log_contains("[buttplug] handshake with official-js-client (msgver requested: 3)"));

    json cmd = find_command(*this, "ScalarCmd");
    ASSERT_TRUE(cmd.is_object()) << run.output;
    EXPECT_EQ(cmd["data"]["DeviceIndex"], 0);
    EXPECT_EQ(cmd["data"]["Scalars"], json::parse(R"([{"ActuatorType":"Vibrate","Index":0,"Scalar":0.5}])"));
}

TEST_F(ButtplugServer, OlderJavaScriptClientSpeakingVersionOneCompletesItsHandshake) {
    // The descriptor has two Vibrate actuators, and the older client's VibrateCmd below carries
    // one speed for each of them, at index 0 and index 1.
    page->send(
        R"({"type":"toy-added","backend_key":"page:1","descriptor":{"DeviceName":"Page Vibe","DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20},{"ActuatorType":"Vibrate","StepCount":20}],"StopDeviceCmd":{}}}})");
    page_sync();
    auto run = run_node("client_v1.js", port);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(R"("step":"device","name":"Page Vibe","index":0)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(R"("VibrateCmd")"), std::string::npos) << run.output;
    EXPECT_TRUE(fakes::log_contains("[buttplug] handshake with older-js-client (msgver requested: 1)"));

    json cmd = find_command(*this, "VibrateCmd");
    ASSERT_TRUE(cmd.is_object()) << run.output;
    EXPECT_EQ(cmd["data"]["DeviceIndex"], 0);
    EXPECT_EQ(cmd["data"]["Speeds"], json::parse(R"([{"Index":0,"Speed":0.25},{"Index":1,"Speed":0.25}])"));
}
