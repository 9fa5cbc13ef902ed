// The small facilities: the kernel version the core is told, the permission answers and the
// background queue.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "general_facilities.h"
#include "main_loop.h"

namespace transcriber::linux_backend {
namespace {

TEST(KernelReleaseTest, ReadsTheLeadingNumbers) {
  struct Case {
    std::string release;
    long major, minor, patch;
  };
  const std::vector<Case> cases = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"6.18.44-fc-v3296", 6, 18, 44},
      {"5.15.167.4-microsoft", 5, 15, 167},
      {"4.19", 4, 19, 0},
      {"13", 13, 0, 0},
      {"", 0, 0, 0},
      {"unknown", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const platform::OperatingSystemVersion v = parseKernelRelease(c.release);
    EXPECT_EQ(v.majorVersion, c.major) << c.release;
    EXPECT_EQ(v.minorVersion, c.minor) << c.release;
    EXPECT_EQ(v.patchVersion, c.patch) << c.release;
  }
  EXPECT_GT(LinuxSystem().operatingSystemVersion().majorVersion, 0);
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
}  // namespace transcriber::linux_backend
