/* The few AudioToolbox declarations the speech program's reader of the
 * platform's audio formats uses (ExtAudioFile), written here from Apple's
 * documented interface for the cross-compile check: no macOS SDK is at
 * hand. The two structs are laid out as documented; the reader checks
 * their sizes. */
#ifndef VELLANE_STUB_AUDIOTOOLBOX_H
#define VELLANE_STUB_AUDIOTOOLBOX_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t UInt32;
typedef int64_t SInt64;
typedef double Float64;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 ExtAudioFilePropertyID;
typedef struct OpaqueExtAudioFile *ExtAudioFileRef;

typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void *mData;
} AudioBuffer;

typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

enum {
  kAudioFormatLinearPCM = 0x6c70636d, /* 'lpcm' */
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsPacked = 1u << 3,
  kExtAudioFileProperty_FileDataFormat = 0x66666d74,   /* 'ffmt' */
  kExtAudioFileProperty_ClientDataFormat = 0x63666d74, /* 'cfmt' */
};

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef *outExtAudioFile);
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32 *ioNumberFrames, AudioBufferList *ioData);
OSStatus ExtAudioFileSeek(ExtAudioFileRef inExtAudioFile, SInt64 inFrameOffset);
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID, UInt32 *ioPropertyDataSize,
                                 void *outPropertyData);
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID, UInt32 inPropertyDataSize,
                                 const void *inPropertyData);

#ifdef __cplusplus
}
#endif

#endif
