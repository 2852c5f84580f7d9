/* The lane's fmodex.dll and fmod_event.dll: small stand-ins for the game's
 * two audio libraries, which the lane's machine lacks. Every export records
 * the call (its decorated name and the stack words it brought, object
 * first) and answers as the documented method does, with fixed out-values:
 * driver caps 0 (bit 1 clear), rates 4000 to 48000, control-panel speaker
 * mode 2 (mono), version 0x00044400; sounds and channels handed out are
 * distinct non-null tokens; open state ready (0) with 100% buffered, event
 * state 0. Every call answers 0 (FMOD_OK) and removes its arguments.
 * Each DLL keeps its own records; lane_fmod_records reads them. Shared by
 * the stub's C source and the lane's checks, so it is plain C. */
#ifndef CORVELLE_LANE_FMOD_STUB_H
#define CORVELLE_LANE_FMOD_STUB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kLaneFmodMaxArguments = 6,
    kLaneFmodKeptRecords = 512
};

/* The fixed out-values. */
enum {
    kLaneFmodCaps = 0,
    kLaneFmodMinFrequency = 4000,
    kLaneFmodMaxFrequency = 48000,
    kLaneFmodControlPanelSpeakerMode = 2,
    kLaneFmodVersion = 0x00044400
};

struct LaneFmodRecord {
    const char* name;                            /* the decorated export name */
    uint32_t count;                              /* stack words, object first */
    uint32_t arguments[kLaneFmodMaxArguments];
};

/* The records kept so far (at most kLaneFmodKeptRecords; later calls are
 * counted but not kept) in call order, and the number of calls answered. */
typedef uint32_t(__cdecl* LaneFmodRecordsFunction)(const struct LaneFmodRecord** records);
#define LANE_FMOD_RECORDS_EXPORT "lane_fmod_records"

#ifdef __cplusplus
}
#endif

#endif
