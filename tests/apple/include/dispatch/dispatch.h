// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
//
// Under ARC, dispatch objects are Objective-C objects, so the queue types are object pointers.
// The main queue and the global queues have types of their own, both kinds of dispatch_queue_t.
#pragma once

#include <stdint.h>

#include <objc/objc.h>
#include <os/availability.h>

#pragma clang assume_nonnull begin

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_serial <OS_dispatch_queue>
@end
@protocol OS_dispatch_queue_main <OS_dispatch_queue_serial>
@end
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_main>* dispatch_queue_main_t;
typedef NSObject<OS_dispatch_queue_global>* dispatch_queue_global_t;
typedef void (^dispatch_block_t)(void);

// The quality-of-service class is passed as the identifier of a global queue.
enum { QOS_CLASS_USER_INITIATED = 0x19 };

#ifdef __cplusplus
extern "C" {
#endif

API_AVAILABLE(macos(10.6))
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
API_AVAILABLE(macos(10.6))
dispatch_queue_main_t dispatch_get_main_queue(void);
API_AVAILABLE(macos(10.6))
dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);

#ifdef __cplusplus
}
#endif

#pragma clang assume_nonnull end
