/* The few AudioToolbox declarations the speech program's reader of the
 * platform's audio formats uses (an AudioFile read through callbacks,
 * wrapped in an ExtAudioFile), written here from Apple's documented
 * interface for the cross-compile check: no macOS SDK is at hand. The two
 * structs are laid out as documented; the reader checks their sizes. */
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
typedef UInt32 AudioFileTypeID;
/* The structs behind both handles are only declared, so code can pass the pointers on but not look
   inside, and the compiler rejects one handle type where the other is expected. */
typedef struct OpaqueExtAudioFile *ExtAudioFileRef;
typedef struct OpaqueAudioFileID *AudioFileID;

/* The callback copies up to requestCount bytes from inPosition into buffer and stores the number
   delivered in actualCount. inClientData is the pointer given to AudioFileOpenWithCallbacks. */
typedef OSStatus (*AudioFile_ReadProc)(void *inClientData, SInt64 inPosition, UInt32 requestCount, void *buffer,
                                       UInt32 *actualCount);
typedef OSStatus (*AudioFile_WriteProc)(void *inClientData, SInt64 inPosition, UInt32 requestCount, const void *buffer,
                                        UInt32 *actualCount);
/* The size is the return value itself, so unlike the other callbacks this one has no status to
   report a failure with. */
typedef SInt64 (*AudioFile_GetSizeProc)(void *inClientData);
typedef OSStatus (*AudioFile_SetSizeProc)(void *inClientData, SInt64 inSize);

/* One double and eight 32-bit fields make 40 bytes without padding. Packed mono 32-bit float PCM,
   for example, has 4 bytes per frame, 1 frame per packet and 4 bytes per packet. */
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

/* mBuffers is the first element of a run of mNumberBuffers. Interleaved audio fits the single
   declared one; more buffers need a larger allocation. */
typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

enum {
  kAudioFormatLinearPCM = 0x6c70636d, /* 'lpcm' */
  /* The flags are single bits to be combined: packed float is 1 | 8 = 9. */
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsPacked = 1u << 3,
  kExtAudioFileProperty_FileDataFormat = 0x66666d74,   /* 'ffmt' */
  kExtAudioFileProperty_ClientDataFormat = 0x63666d74, /* 'cfmt' */
};

OSStatus AudioFileOpenWithCallbacks(void *inClientData, AudioFile_ReadProc inReadFunc, AudioFile_WriteProc inWriteFunc,
                                    AudioFile_GetSizeProc inGetSizeFunc, AudioFile_SetSizeProc inSetSizeFunc,
                                    AudioFileTypeID inFileTypeHint, AudioFileID *outAudioFile);
OSStatus AudioFileClose(AudioFileID inAudioFile);
/* The wrapper does not take over the AudioFileID: dispose of the ExtAudioFileRef first, then close
   the file beneath it. */
OSStatus ExtAudioFileWrapAudioFileID(AudioFileID inFileID, Boolean inForWriting, ExtAudioFileRef *outExtAudioFile);
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);
/* ioNumberFrames goes in as the room in ioData and comes back as the frames read; success with 0
   frames means the end of the file. */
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
