#include "main_loop.h"

#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>
#import <dispatch/dispatch.h>

#include <utility>

NS_ASSUME_NONNULL_BEGIN

namespace tavrel::transcriber::apple {
namespace {

// A year between firings: long enough never to fire during a run, short enough to stay well
// inside the range the run loop keeps exactly.
constexpr double kKeepAliveIntervalSeconds = 365.0 * 24.0 * 3600.0;

class RunLoopTimer final : public platform::Timer {
 public:
  explicit RunLoopTimer(NSTimer* timer) : timer_(timer) {}
  void invalidate() override { [timer_ invalidate]; }

 private:
  NSTimer* timer_;
};

}  // namespace

void RunLoopMainLoop::async(std::function<void()> work) {
  dispatch_async(dispatch_get_main_queue(), ^{
    @autoreleasepool {
      work();
    }
  });
}

// The run loop retains a scheduled timer until it has fired (one-shot) or is invalidated, so
// the handle can be dropped without cancelling it.
std::shared_ptr<platform::Timer> RunLoopMainLoop::scheduledTimer(double intervalSeconds,
                                                                 bool repeats,
                                                                 std::function<void()> block) {
  NSTimer* timer = [NSTimer scheduledTimerWithTimeInterval:intervalSeconds
                                                   repeats:repeats ? YES : NO
                                                     block:^(NSTimer*) {
                                                       @autoreleasepool {
                                                         block();
                                                       }
                                                     }];
  return std::make_shared<RunLoopTimer>(timer);
}

void RunLoopMainLoop::run() {
  // The run loop returns at once when it has no timer or source to wait on, and the main queue
  // alone may not count as one; a repeating timer that never fires keeps it waiting.
  [NSTimer scheduledTimerWithTimeInterval:kKeepAliveIntervalSeconds
                                  repeats:YES
                                    block:^(NSTimer*){
                                    }];
  // The process ends inside System::exitProcess; should the run loop ever return, spin it again.
  for (;;) {
    CFRunLoopRun();
  }
}

void GlobalBackgroundQueue::async(std::function<void()> work) {
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    @autoreleasepool {
      work();
    }
  });
}

}  // namespace tavrel::transcriber::apple

NS_ASSUME_NONNULL_END
