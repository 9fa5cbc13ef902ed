// Declarations for the Linux-side compile check of the macOS backend, written by this project
// from the documented facts it relies on. Only what the adapters use is declared.
//
// As in the SDK, declarations sit inside non-null regions: a pointer there is non-null unless it
// is marked nullable. Foundation's oldest classes carry no availability mark; the newer calls
// carry the version they appeared in.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <objc/objc.h>
#include <os/availability.h>

#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_UNAVAILABLE __attribute__((unavailable))

typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;

#define NS_ENUM(type, name) \
  enum name : type name;    \
  enum name : type

NS_ASSUME_NONNULL_BEGIN

@interface NSString : NSObject
- (nullable instancetype)initWithUTF8String:(const char*)nullTerminatedCString;
// NULL when the text cannot be represented in UTF-8.
@property(nullable, readonly) const char* UTF8String;
@end

// What the literals @0 and @[ ... ] are made with.
@interface NSNumber : NSObject
+ (NSNumber*)numberWithInt:(int)value;
@end

@interface NSArray<__covariant ObjectType> : NSObject
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects
                           count:(NSUInteger)count;
@end

typedef NSString* NSExceptionName;
typedef NSString* NSNotificationName;

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@end

@interface NSException : NSObject
@property(readonly, copy) NSExceptionName name;
@property(nullable, readonly, copy) NSString* reason;
@end

@interface NSLocale : NSObject
- (instancetype)initWithLocaleIdentifier:(NSString*)string;
@end

typedef struct {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
} NSOperatingSystemVersion;

@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo* processInfo;
@property(readonly) NSOperatingSystemVersion operatingSystemVersion API_AVAILABLE(macos(10.10));
@end

@interface NSTimer : NSObject
+ (NSTimer*)scheduledTimerWithTimeInterval:(NSTimeInterval)interval
                                   repeats:(BOOL)repeats
                                     block:(void (^)(NSTimer* timer))block
    API_AVAILABLE(macos(10.12));
- (void)invalidate;
@end

API_AVAILABLE(macos(10.5))
@interface NSOperationQueue : NSObject
@property(class, readonly, strong) NSOperationQueue* mainQueue API_AVAILABLE(macos(10.6));
@end

@interface NSNotification : NSObject
@property(readonly, copy) NSNotificationName name;
@property(nullable, readonly, retain) id object;
@end

@interface NSNotificationCenter : NSObject
@property(class, readonly, strong) NSNotificationCenter* defaultCenter;
// The block runs on `queue`, or on the posting thread when `queue` is nil. The returned token is
// retained by the centre until it is removed.
- (id<NSObject>)addObserverForName:(nullable NSNotificationName)name
                            object:(nullable id)obj
                             queue:(nullable NSOperationQueue*)queue
                        usingBlock:(void (^)(NSNotification* notification))block
    API_AVAILABLE(macos(10.6));
- (void)removeObserver:(id)observer;
@end

NS_ASSUME_NONNULL_END
