// The spreadsheet host's add-in records and constants, written from the
// host's published layouts. Shared by the add-in, the emulated host and the
// xlcall32 stand-in; nothing here depends on the framework.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define XLL_STDCALL __stdcall
#else
#define XLL_STDCALL
#endif

extern "C" {

typedef std::uint8_t xl_byte;
typedef std::uint16_t xl_word;
typedef std::uint32_t xl_dword;
typedef std::uintptr_t xl_idsheet; // DWORD_PTR
typedef std::int32_t xl_rw;
typedef std::int32_t xl_col;
typedef char16_t xl_xchar; // WCHAR: 16-bit on every host

typedef struct xlref {
    xl_word rwFirst;
    xl_word rwLast;
    xl_byte colFirst;
    xl_byte colLast;
} XLREF;

typedef struct xlmref {
    xl_word count;
    XLREF reftbl[1];
} XLMREF;

typedef struct xlref12 {
    xl_rw rwFirst;
    xl_rw rwLast;
    xl_col colFirst;
    xl_col colLast;
} XLREF12;

typedef struct xlmref12 {
    xl_word count;
    XLREF12 reftbl[1];
} XLMREF12;

// The "K" argument. The doubles start at offset 8 on every build (i386 Linux
// would otherwise align them to 4).
typedef struct _FP {
    std::uint16_t rows;
    std::uint16_t columns;
    alignas(8) double array[1];
} FP;

// The published records align their value union to 8 (the double); i386 Linux
// aligns doubles in structures to 4, so the alignment is written out.
typedef struct xloper {
    union alignas(8) {
        double num;
        char* str; // counted: first byte is the length
        xl_word xbool;
        xl_word err;
        std::int16_t w;
        struct {
            xl_word count;
            XLREF ref;
        } sref;
        struct {
            XLMREF* lpmref;
            xl_idsheet idSheet;
        } mref;
        struct {
            struct xloper* lparray;
            xl_word rows;
            xl_word columns;
        } array;
        struct {
            union {
                std::int16_t level;
                std::int16_t tbctrl;
                xl_idsheet idSheet;
            } valflow;
            xl_word rw;
            xl_byte col;
            xl_byte xlflow;
        } flow;
        struct {
            union {
                xl_byte* lpbData;
                void* hdata;
            } h;
            std::int32_t cbData;
        } bigdata;
    } val;
    xl_word xltype;
} XLOPER;

typedef struct xloper12 {
    union alignas(8) {
        double num;
        xl_xchar* str; // counted: first unit is the length
        std::int32_t xbool;
        std::int32_t err;
        std::int32_t w;
        struct {
            xl_word count;
            XLREF12 ref;
        } sref;
        struct {
            XLMREF12* lpmref;
            xl_idsheet idSheet;
        } mref;
        struct {
            struct xloper12* lparray;
            xl_rw rows;
            xl_col columns;
        } array;
        struct {
            union {
                std::int32_t level;
                std::int32_t tbctrl;
                xl_idsheet idSheet;
            } valflow;
            xl_rw rw;
            xl_col col;
            xl_byte xlflow;
        } flow;
        struct {
            union {
                xl_byte* lpbData;
                void* hdata;
            } h;
            std::int32_t cbData;
        } bigdata;
    } val;
    xl_dword xltype;
} XLOPER12;

typedef XLOPER* LPXLOPER;
typedef XLOPER12* LPXLOPER12;

} // extern "C"

// Layout as the host publishes it, per address width.
static_assert(offsetof(FP, array) == 8);
static_assert(offsetof(XLOPER, val) == 0);
static_assert(offsetof(XLOPER12, val) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(XLOPER) == 16);
static_assert(offsetof(XLOPER, xltype) == 8);
static_assert(offsetof(XLOPER, val.array.rows) == 4);
static_assert(offsetof(XLOPER, val.array.columns) == 6);
static_assert(sizeof(XLOPER12) == 32);
static_assert(offsetof(XLOPER12, xltype) == 24);
static_assert(offsetof(XLOPER12, val.array.rows) == 4);
static_assert(offsetof(XLOPER12, val.array.columns) == 8);
#else
static_assert(sizeof(XLOPER) == 24);
static_assert(offsetof(XLOPER, xltype) == 16);
static_assert(offsetof(XLOPER, val.array.rows) == 8);
static_assert(offsetof(XLOPER, val.array.columns) == 10);
static_assert(sizeof(XLOPER12) == 32);
static_assert(offsetof(XLOPER12, xltype) == 24);
static_assert(offsetof(XLOPER12, val.array.rows) == 8);
static_assert(offsetof(XLOPER12, val.array.columns) == 12);
#endif
static_assert(offsetof(XLOPER12, val.sref.ref) == 4);

// Type codes.
enum : unsigned {
    xltypeNum = 0x0001,
    xltypeStr = 0x0002,
    xltypeBool = 0x0004,
    xltypeRef = 0x0008,
    xltypeErr = 0x0010,
    xltypeFlow = 0x0020,
    xltypeMulti = 0x0040,
    xltypeMissing = 0x0080,
    xltypeNil = 0x0100,
    xltypeSRef = 0x0400,
    xltypeInt = 0x0800,
    xlbitXLFree = 0x1000,
    xlbitDLLFree = 0x4000,
    xltypeBigData = xltypeStr | xltypeInt,
};

// Error values.
enum : int {
    xlerrNull = 0,
    xlerrDiv0 = 7,
    xlerrValue = 15,
    xlerrRef = 23,
    xlerrName = 29,
    xlerrNum = 36,
    xlerrNA = 42,
    xlerrGettingData = 43,
};

// Return codes of the host's call entry.
enum : int {
    xlretSuccess = 0,
    xlretAbort = 1,
    xlretInvXlfn = 2,
    xlretInvCount = 4,
    xlretInvXloper = 8,
    xlretStackOvfl = 16,
    xlretFailed = 32,
    xlretUncalced = 64,
    xlretNotThreadSafe = 128,
    xlretInvAsynchronousContext = 256,
    xlretNotClusterSafe = 512,
};

// Events an add-in registers for with xlEventRegister.
enum : int {
    xleventCalculationEnded = 1,
    xleventCalculationCanceled = 2,
};

// Host function numbers.
enum : int {
    xlCommand = 0x8000,
    xlSpecial = 0x4000,
    xlFree = 0 | xlSpecial,
    xlCoerce = 2 | xlSpecial,
    xlSheetNm = 5 | xlSpecial,
    xlAbort = 6 | xlSpecial,
    xlGetName = 9 | xlSpecial,
    xlAsyncReturn = 16 | xlSpecial,
    xlEventRegister = 17 | xlSpecial,
    xlRunningOnCluster = 18 | xlSpecial,
    xlfSearch = 82,
    xlfCaller = 89,
    xlfLeft = 115,
    xlfRegister = 149,
    xlfDialogBox = 161,
    xlfUnregister = 201,
    xlfRegisterId = 267,
    xlfConcatenate = 336,
    xlcAlert = 118 | xlCommand,
};

// The host's interface library (xlcall32).
extern "C" {
int XLL_STDCALL Excel4v(int xlfn, LPXLOPER operRes, int count, LPXLOPER opers[]);
int Excel4(int xlfn, LPXLOPER operRes, int count, ...);
int XLL_STDCALL XLCallVer(void);
}

// What a host program exports (the binary contract of the emulated host).
extern "C" {
typedef int(XLL_STDCALL* MdCallBack_t)(int xlfn, int count, XLOPER** opers, XLOPER* result);
typedef int(XLL_STDCALL* MdCallBack12_t)(int xlfn, int count, XLOPER12** opers, XLOPER12* result);
typedef int(XLL_STDCALL* MdCallVer_t)(void);
typedef int (*MdMessageBox_t)(const char* text, const char* caption, unsigned type);
}

// Marks a symbol that a host program (or a test acting as one) exports to the
// modules it loads.
#if defined(_WIN32)
#define XLL_HOST_EXPORT __declspec(dllexport)
#else
#define XLL_HOST_EXPORT __attribute__((visibility("default")))
#endif
