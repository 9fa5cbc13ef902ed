// The small facilities: the operating-system version the core is told, the permission answers and
// the background queue.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "general_facilities.h"
#include "main_loop.h"

namespace tavrel::transcriber::linux_backend {
namespace {

// The version only serves the core's check for macOS 13; Linux reports none.
TEST(LinuxSystemTest, ReportsNoOperatingSystemVersion) {
  const platform::OperatingSystemVersion v = LinuxSystem().operatingSystemVersion();
  EXPECT_EQ(v.majorVersion, 0);
  EXPECT_EQ(v.minorVersion, 0);
  EXPECT_EQ(v.patchVersion, 0);
}

TEST(GrantedPermissionsTest, AnswersAuthorisedOnTheMainQueueNotInline) {
  EventLoop loop;
  GrantedPermissions permissions(loop);
  std::vector<std::string> log;
  EXPECT_EQ(permissions.microphoneAuthorizationStatus(), platform::kCaptureAuthorized);
  permissions.requestSpeechRecognitionAuthorization(
      [&](platform::SpeechAuthorizationStatus s) { log.push_back("speech " + std::to_string(s)); });
  permissions.requestMicrophoneAccess(
      [&](bool granted) { log.push_back(granted ? "microphone granted" : "refused"); });
  log.push_back("asked");
  loop.async([&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"asked", "speech 3", "microphone granted"}));
}

TEST(DetachedThreadQueueTest, RunsWorkOffTheCallingThread) {
  EventLoop loop;
  DetachedThreadQueue queue;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn = caller;
  queue.async([&] {
    const auto here = std::this_thread::get_id();
    loop.async([&, here] {
      ranOn = here;
      loop.quit();
    });
  });
  loop.run();
  EXPECT_NE(ranOn, caller);
}

}  // namespace
}  // namespace tavrel::transcriber::linux_backend
