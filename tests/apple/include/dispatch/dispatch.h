// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
//
// Under ARC, dispatch objects are Objective-C objects, so the queue type is an object pointer.
#pragma once

#include <stdint.h>

#include <objc/objc.h>

@protocol OS_dispatch_queue
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef void (^dispatch_block_t)(void);

// The quality-of-service class is passed as the identifier of a global queue.
enum { QOS_CLASS_USER_INITIATED = 0x19 };

#ifdef __cplusplus
extern "C" {
#endif

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
dispatch_queue_t dispatch_get_main_queue(void);
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);

#ifdef __cplusplus
}
#endif
