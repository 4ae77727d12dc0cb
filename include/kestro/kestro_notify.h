#ifndef KESTRO_NOTIFY_H
#define KESTRO_NOTIFY_H
/* The notifications the library posts to the host's window: WM_GEN_NOTIFY from the
   generator link, WM_CONSOLE_NOTIFY from the service-console link (both defined in
   kestro_types.h). wParam says what happened, lParam gives the detail or a value.
   Plain C; included by kestro.h. */

/* ---- WM_GEN_NOTIFY ------------------------------------------------------------------ */

/* wParam */
enum KestroGenNotify {
    KESTRO_GEN_RAD_EXPOSURE = 1,      /* lParam: KESTRO_RAD_EXPOSURE_* */
    KESTRO_GEN_RAD_PREPARE = 2,       /* lParam: KESTRO_RAD_PREPARE_* */
    KESTRO_GEN_FLUORO_PREPARE = 3,    /* lParam: KESTRO_FLUORO_PREPARE_* */
    KESTRO_GEN_FLUORO_EXPOSURE = 4,   /* lParam: KESTRO_FLUORO_EXPOSURE_* */
    KESTRO_GEN_ERROR_LOG = 5,         /* lParam: the error-log code */
    KESTRO_GEN_ERROR = 6,             /* lParam: the error code */
    KESTRO_GEN_CALIBRATION = 7,       /* lParam: KESTRO_CALIBRATION_ENTERED */
    KESTRO_GEN_HMA = 8,               /* lParam: KESTRO_HMA_REPORTED */
    KESTRO_GEN_READY_LIGHT = 9,       /* lParam: KESTRO_READY_LIGHT_LIT */
    KESTRO_GEN_RECEPTOR_SELECTED = 11 /* lParam: the receptor number */
};

/* lParam of KESTRO_GEN_RAD_EXPOSURE */
enum KestroRadExposure {
    KESTRO_RAD_EXPOSURE_ENDED = 1,
    KESTRO_RAD_EXPOSURE_STARTED = 2,
    KESTRO_RAD_EXPOSURE_STATE_2 = 3
};

/* lParam of KESTRO_GEN_RAD_PREPARE */
enum KestroRadPrepare {
    KESTRO_RAD_PREPARE_RELEASED = 1,
    KESTRO_RAD_PREPARE_PREPARING = 2,
    KESTRO_RAD_PREPARE_READY = 3
};

/* lParam of KESTRO_GEN_FLUORO_PREPARE */
enum KestroFluoroPrepare { KESTRO_FLUORO_PREPARE_OFF = 1, KESTRO_FLUORO_PREPARE_ON = 2 };

/* lParam of KESTRO_GEN_FLUORO_EXPOSURE */
enum KestroFluoroExposure { KESTRO_FLUORO_EXPOSURE_OFF = 1, KESTRO_FLUORO_EXPOSURE_ON = 2 };

/* lParam of KESTRO_GEN_CALIBRATION, KESTRO_GEN_HMA and KESTRO_GEN_READY_LIGHT */
enum KestroGenNotifyDetail { KESTRO_CALIBRATION_ENTERED = 2, KESTRO_HMA_REPORTED = 1, KESTRO_READY_LIGHT_LIT = 5 };

/* Every WM_GEN_NOTIFY pair with a fixed lParam, with its meaning:
   X(wParam, lParam, meaning). docs/host-guide.md shows the same list. */
#define KESTRO_GEN_NOTIFICATIONS(X)                                                                      \
    X(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_ENDED,                                                \
      "radiography exposure ended (the generator's XR0 answered); in calibration mode also after "       \
      "any exposure state other than 1; and when the calibration read-back (\"MC\") arrives")            \
    X(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_STARTED, "radiography exposure started (XR1)")        \
    X(KESTRO_GEN_RAD_EXPOSURE, KESTRO_RAD_EXPOSURE_STATE_2, "radiography exposure state 2 (work mode)")  \
    X(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_RELEASED, "prepare released (PR0)")                     \
    X(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_PREPARING, "preparing (PR1)")                           \
    X(KESTRO_GEN_RAD_PREPARE, KESTRO_RAD_PREPARE_READY, "ready to expose (PR2)")                         \
    X(KESTRO_GEN_FLUORO_PREPARE, KESTRO_FLUORO_PREPARE_OFF, "fluoroscopy prepare off (FLP0)")            \
    X(KESTRO_GEN_FLUORO_PREPARE, KESTRO_FLUORO_PREPARE_ON, "fluoroscopy prepare on (FLP1)")              \
    X(KESTRO_GEN_FLUORO_EXPOSURE, KESTRO_FLUORO_EXPOSURE_OFF, "fluoroscopy off (FLX0)")                  \
    X(KESTRO_GEN_FLUORO_EXPOSURE, KESTRO_FLUORO_EXPOSURE_ON, "fluoroscopy on (FLX1)")                    \
    X(KESTRO_GEN_CALIBRATION, KESTRO_CALIBRATION_ENTERED, "the generator entered calibration (\"CA2\")") \
    X(KESTRO_GEN_HMA, KESTRO_HMA_REPORTED, "the generator reported \"HMA\"")                             \
    X(KESTRO_GEN_READY_LIGHT, KESTRO_READY_LIGHT_LIT, "ready light lit, about 2.5 s after error 220")

/* The WM_GEN_NOTIFY codes whose lParam carries a value:
   X(wParam, what lParam holds, meaning). */
#define KESTRO_GEN_VALUE_NOTIFICATIONS(X)                                                                    \
    X(KESTRO_GEN_ERROR_LOG, "error-log code",                                                                \
      "an error log entry: the generator's \"EL\" item, or a code the library raised as a log entry")        \
    X(KESTRO_GEN_ERROR, "error code", "an error: the generator's \"ER\" item, or a code the library raised") \
    X(KESTRO_GEN_RECEPTOR_SELECTED, "receptor", "the generator selected a receptor (\"WSA\")")

/* ---- WM_CONSOLE_NOTIFY -------------------------------------------------------------- */

/* During a transfer the console link also posts (transfer length, acknowledged blocks x
   512) for every block the console acknowledges and (transfer length, transfer length)
   at its end; the pairs below have a fixed wParam. */

/* wParam */
enum KestroConsoleNotify {
    KESTRO_CONSOLE_LINE = 1,    /* lParam: KESTRO_CONSOLE_GOT_* or KESTRO_CONSOLE_DOWNLOAD_GIVEN_UP */
    KESTRO_CONSOLE_APR_FILE = 2 /* lParam: KESTRO_APR_* */
};

/* lParam of KESTRO_CONSOLE_LINE */
enum KestroConsoleLine {
    KESTRO_CONSOLE_GOT_ENQ = 1, /* the console sent 0x05 during an APR file reception */
    KESTRO_CONSOLE_GOT_SOH = 2, /* the console sent 0x01 */
    KESTRO_CONSOLE_DOWNLOAD_GIVEN_UP = 3
};

/* lParam of KESTRO_CONSOLE_APR_FILE */
enum KestroConsoleAprFile {
    KESTRO_APR_STRUCT_BEGAN = 1,
    KESTRO_APR_DATA_BEGAN = 2,
    KESTRO_APR_DATA_ENDED = 3,
    KESTRO_APR_STRUCT_ENDED = 4,
    KESTRO_APR_ABORTED = 5
};

/* Every WM_CONSOLE_NOTIFY pair with a fixed wParam: X(wParam, lParam, meaning). */
#define KESTRO_CONSOLE_NOTIFICATIONS(X)                                                                         \
    X(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_GOT_ENQ, "the console sent 0x05 during the reception of an APR file") \
    X(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_GOT_SOH, "the console sent 0x01")                                     \
    X(KESTRO_CONSOLE_LINE, KESTRO_CONSOLE_DOWNLOAD_GIVEN_UP, "a download was given up after five retries")      \
    X(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_STRUCT_BEGAN, "reception of \"AprStruct.bin\" began")                 \
    X(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_DATA_BEGAN, "reception of \"AprData.bin\" began")                     \
    X(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_DATA_ENDED, "reception of \"AprData.bin\" ended")                     \
    X(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_STRUCT_ENDED, "reception of \"AprStruct.bin\" ended")                 \
    X(KESTRO_CONSOLE_APR_FILE, KESTRO_APR_ABORTED, "a reception was aborted, or an upload did not start within 2 s")

#endif /* KESTRO_NOTIFY_H */
