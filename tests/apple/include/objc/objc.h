// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
//
// BOOL is the one type whose shape differs between the two architectures the programs ship for:
// bool on arm64, signed char on x86_64. The check compiles every source under both models; a
// -D flag picks one, and without it the host architecture decides.
#pragma once

#if defined(TAVREL_APPLE_MODEL_ARM64) && defined(TAVREL_APPLE_MODEL_X86_64)
#error "pick one architecture model"
#elif defined(TAVREL_APPLE_MODEL_ARM64)
typedef bool BOOL;
#elif defined(TAVREL_APPLE_MODEL_X86_64)
typedef signed char BOOL;
#elif defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif

#define YES __objc_yes
#define NO __objc_no
#define nil nullptr

@protocol NSObject
@end

@interface NSObject <NSObject> {
  Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end
