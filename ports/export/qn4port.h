/*
 * qn4port: the printer port layer for other programs, as plain C functions.
 *
 * Create a port from a port type and a name and get a port id (100 and up, never given
 * twice in a process); set its options; open it for a device id; write, read, or register
 * receivers; then close and remove it. Every function may be called from any thread, and
 * none raises anything: failures come back as 0, -1, false or an empty text.
 *
 * Text: the W functions take and give UTF-16 (char16_t), the A functions UTF-8. Lists are
 * written as entries each followed by "|" (the last one too) and a terminating zero.
 * Buffers: no size is passed, so the library never writes more than QN4PORT_LIST_MAX
 * characters (W) or bytes (A) into a list buffer and QN4PORT_TEXT_MAX into a path or name
 * buffer, terminator included. A list too long for that is cut after its last whole entry
 * (the count then gives the entries written). A buffer of those sizes is always safe.
 *
 * Receivers run on the library's threads: data, status, plug-and-play and alarm receivers on
 * the port's read thread (for a port without read thread, on the thread that calls Read);
 * power-status receivers on the read thread, or for USB ports on the USB presence watch's
 * thread. A receiver must return quickly and must not close or remove its own port (such
 * calls are refused); it may call any other function.
 *
 * At unload the library keeps its port manager while ports are left (they stay usable: the
 * library is never unmapped), but stops their threads when the process ends.
 */
#ifndef QN4PORT_H
#define QN4PORT_H

#ifdef __cplusplus
#include <cstddef>
#else
#include <stdbool.h>
#include <stddef.h>
#include <uchar.h>
#endif

/* The calling convention of every function and receiver; empty where there is only one. */
#if defined(_WIN32)
#define QN4PORT_CALL __stdcall
#else
#define QN4PORT_CALL
#endif

#if defined(QN4PORT_BUILDING) && defined(__GNUC__)
#define QN4PORT_API __attribute__((visibility("default")))
#else
#define QN4PORT_API
#endif

/* The most a list buffer (characters or bytes) and a path or name buffer receive. */
#define QN4PORT_LIST_MAX 8192
#define QN4PORT_TEXT_MAX 1024

/* Port types (a mask of them selects the kinds of GetPortList). */
#define QN4PORT_TYPE_WIFI 1
#define QN4PORT_TYPE_ETHERNET 2
#define QN4PORT_TYPE_BLUETOOTH 4
#define QN4PORT_TYPE_BLE 8
#define QN4PORT_TYPE_USB 16
#define QN4PORT_TYPE_COM 32
#define QN4PORT_TYPE_LPT 64

/* Connect modes: a printer; an interface box (up to 256 device ids); a printer behind which
 * an interface box may answer (asked at open). */
#define QN4PORT_MODE_PRINTER 0
#define QN4PORT_MODE_VDOCK 1
#define QN4PORT_MODE_PROBE 2

#ifdef __cplusplus
extern "C" {
#endif

/* Receivers. The bytes are valid during the call only. */
typedef void(QN4PORT_CALL* PortDataReceiver)(const unsigned char* data, int length);
typedef void(QN4PORT_CALL* PortStatusReceiver)(const unsigned char* status); /* 4 bytes */
typedef void(QN4PORT_CALL* PortPowerStatusReceiver)(bool online);
typedef void(QN4PORT_CALL* VdockPnpReceiver)(const unsigned char* payload, int length);
typedef void(QN4PORT_CALL* VdockAlarmReceiver)(int kind, int value1, int value2);

/* --- Ports and options --- */

/* Trace level (0 off, 1 normal, 2 detailed) of port channels registered from now on, and
 * whether the first open of a port also records its raw bytes. */
QN4PORT_API void QN4PORT_CALL SetTrace(int level, bool dump);
/* Port id, or 0 when the name is not valid for the type. The same name gives the same port
 * (one more user). deviceType is only traced. */
QN4PORT_API int QN4PORT_CALL CreatePortW(int portType, const char16_t* portName, int deviceType);
QN4PORT_API int QN4PORT_CALL CreatePortA(int portType, const char* portName, int deviceType);
/* Users left; 0 when the port was deleted (closed first when open) or the id is unknown;
 * -1 when refused: called from the port's own receiver (nothing changes). */
QN4PORT_API int QN4PORT_CALL RemovePort(int portId, int deviceId);
/* Largest chunk of one device write: 1 to 1,048,576 bytes, anything else gives 4096. */
QN4PORT_API void QN4PORT_CALL SetOutputBufferSize(int portId, int size);
/* QN4PORT_MODE_*, taken at the next open. */
QN4PORT_API void QN4PORT_CALL SetConnectMode(int portId, int connectMode);
/* The read thread's pause between two reads, 0 to 600,000 ms. */
QN4PORT_API void QN4PORT_CALL SetReadThreadInterval(int portId, int intervalMs);
/* With a read thread (the default) data is read as it comes; without, Read polls. */
QN4PORT_API void QN4PORT_CALL SetUseReadThread(int portId, bool useThread);
QN4PORT_API void QN4PORT_CALL SetUseOverlappedIO(int portId, bool useOverlapped);
/* Whether the port may probe the printer by writing a single zero byte. */
QN4PORT_API void QN4PORT_CALL SetUseWriteNullByte(int portId, bool useWriteNullByte);
/* Network ports: time-outs 0 to 600,000 ms (negative counts as 0), ping count 1 to 100. */
QN4PORT_API void QN4PORT_CALL SetNetworkTimeout(int portId, int connectTimeout, int pingTimeout, int pingCount);
/* Serial ports: the Bluetooth device switch (nothing on this system) and the modem lines
 * whose loss means off-line. */
QN4PORT_API void QN4PORT_CALL SetComPortDevCtrl(int portId, bool enableCtrl);
QN4PORT_API void QN4PORT_CALL SetCheckModemStatus(int portId, bool checkCts, bool checkDsr);
/* Pause after each chunk written, 0 to 600,000 ms. */
QN4PORT_API void QN4PORT_CALL SetSleepAfterWriting(int portId, int sleepMs);

/* 1 after the first open, the open count of a port opened already, 0 when the open failed
 * or the id is unknown. */
QN4PORT_API int QN4PORT_CALL OpenPort(int portId, int deviceId);
/* 0 when the port closed, the openers left while others use it, -1 for an unknown id or
 * when refused: called from the port's own receiver (nothing changes). */
QN4PORT_API int QN4PORT_CALL ClosePort(int portId, int deviceId);

/* Bytes written (less than length when the device stopped taking them). */
QN4PORT_API int QN4PORT_CALL Write(const unsigned char* data, int length, int portId);
QN4PORT_API int QN4PORT_CALL WriteWithSleep(const unsigned char* data, int length, int afterSleepMs, int portId);
/* Up to length bytes of the device id's data into buffer, waiting up to timeoutMs
 * (0 to 600,000); what else waits stays queued. */
QN4PORT_API int QN4PORT_CALL Read(unsigned char* buffer, int length, int timeoutMs, int portId, int deviceId);
/* Bytes waiting in the device id's queue. */
QN4PORT_API int QN4PORT_CALL ReadAvailable(int portId, int deviceId);
/* Empties the device id's queue. */
QN4PORT_API void QN4PORT_CALL Clear(int portId, int deviceId);
/* Tells an open port that a write is going on (it then sends no probes). */
QN4PORT_API void QN4PORT_CALL SetWrite(bool writing, int portId);
/* The port is on-line. */
QN4PORT_API bool QN4PORT_CALL IsPowerState(int portId);

/* --- Receivers and modes (for an open port; set them again after a reopen) --- */

/* False for an unknown id, a closed port or a port without read thread. */
QN4PORT_API bool QN4PORT_CALL SetDataReceiver(int portId, int deviceId, PortDataReceiver receiver);
QN4PORT_API void QN4PORT_CALL SetPowerStatusReceiver(int portId, int deviceId, PortPowerStatusReceiver receiver);
/* Automatic status: 4-byte status packets are taken out of the data and handed to receiver
 * (or kept by the library when receiver is null). */
QN4PORT_API void QN4PORT_CALL SetAsbMode(bool enabled, int portId, int deviceId, PortStatusReceiver receiver);
QN4PORT_API bool QN4PORT_CALL GetAsbMode(int portId, int deviceId);
/* Interface box (connect mode 1) only: plug-and-play events and the devices' alarms. */
QN4PORT_API void QN4PORT_CALL SetPnPMode(bool enabled, int portId, VdockPnpReceiver receiver);
QN4PORT_API bool QN4PORT_CALL GetPnPMode(int portId);
QN4PORT_API void QN4PORT_CALL SetVdockAlarmReceiver(int portId, int deviceId, VdockAlarmReceiver receiver);

/* --- Lists and lookups --- */

/* Entry count; buffer receives the port names of the kinds in typeMask: USB device paths,
 * COM names (serial and Bluetooth, once), LPT names, and for either network kind the
 * addresses one discovery scan of both kinds found. The scan broadcasts on every interface
 * that is up and can broadcast, but not on one whose address is its own broadcast address (a
 * /32, or the upper address of a /31): printers behind such an interface are not listed.
 * reserved is not read. */
QN4PORT_API int QN4PORT_CALL GetPortListW(int typeMask, char16_t* buffer, int reserved);
QN4PORT_API int QN4PORT_CALL GetPortListA(int typeMask, char* buffer, int reserved);
/* Entry count; buffer receives the product ids of the attached USB printers. */
QN4PORT_API int QN4PORT_CALL GetUsbPidListW(char16_t* buffer);
QN4PORT_API int QN4PORT_CALL GetUsbPidListA(char* buffer);
/* True when found: outPath receives the device paths with that product id, "|"-joined. */
QN4PORT_API bool QN4PORT_CALL GetUSBDevicePathW(const char16_t* pid, char16_t* outPath);
QN4PORT_API bool QN4PORT_CALL GetUSBDevicePathA(const char* pid, char* outPath);
/* The same by serial number. */
QN4PORT_API bool QN4PORT_CALL GetUSBDevicePathWBySN(const char16_t* serialNumber, char16_t* outPath);
QN4PORT_API bool QN4PORT_CALL GetUSBDevicePathABySN(const char* serialNumber, char* outPath);
/* The device path a USB port name stands for. */
QN4PORT_API bool QN4PORT_CALL ConvertUSBDevicePathW(const char16_t* portName, char16_t* outPath);
QN4PORT_API bool QN4PORT_CALL ConvertUSBDevicePathA(const char* portName, char* outPath);
/* Model name / product id of a model given by product id ("pid_xxxx" or four hex digits) or
 * by name; false and an empty text when the model table does not know it. */
QN4PORT_API bool QN4PORT_CALL GetDeviceNameW(const char16_t* pidOrModel, char16_t* outName);
QN4PORT_API bool QN4PORT_CALL GetDeviceNameA(const char* pidOrModel, char* outName);
QN4PORT_API bool QN4PORT_CALL GetDevicePidW(const char16_t* pidOrModel, char16_t* outPid);
QN4PORT_API bool QN4PORT_CALL GetDevicePidA(const char* pidOrModel, char* outPid);
/* The model's two-digit class code (fullCode) or its tens digit; 0 when not in the table. */
QN4PORT_API int QN4PORT_CALL GetDeviceTypeW(const char16_t* pidOrModel, bool fullCode);
QN4PORT_API int QN4PORT_CALL GetDeviceTypeA(const char* pidOrModel, bool fullCode);

/* --- The same functions as pointer types, for callers that load the library themselves --- */
typedef void(QN4PORT_CALL* PFN_SetTrace)(int, bool);
typedef int(QN4PORT_CALL* PFN_CreatePortW)(int, const char16_t*, int);
typedef int(QN4PORT_CALL* PFN_CreatePortA)(int, const char*, int);
typedef int(QN4PORT_CALL* PFN_RemovePort)(int, int);
typedef void(QN4PORT_CALL* PFN_SetOutputBufferSize)(int, int);
typedef void(QN4PORT_CALL* PFN_SetConnectMode)(int, int);
typedef void(QN4PORT_CALL* PFN_SetReadThreadInterval)(int, int);
typedef void(QN4PORT_CALL* PFN_SetUseReadThread)(int, bool);
typedef void(QN4PORT_CALL* PFN_SetUseOverlappedIO)(int, bool);
typedef void(QN4PORT_CALL* PFN_SetUseWriteNullByte)(int, bool);
typedef void(QN4PORT_CALL* PFN_SetNetworkTimeout)(int, int, int, int);
typedef void(QN4PORT_CALL* PFN_SetComPortDevCtrl)(int, bool);
typedef void(QN4PORT_CALL* PFN_SetCheckModemStatus)(int, bool, bool);
typedef void(QN4PORT_CALL* PFN_SetSleepAfterWriting)(int, int);
typedef int(QN4PORT_CALL* PFN_OpenPort)(int, int);
typedef int(QN4PORT_CALL* PFN_ClosePort)(int, int);
typedef int(QN4PORT_CALL* PFN_Write)(const unsigned char*, int, int);
typedef int(QN4PORT_CALL* PFN_WriteWithSleep)(const unsigned char*, int, int, int);
typedef int(QN4PORT_CALL* PFN_Read)(unsigned char*, int, int, int, int);
typedef int(QN4PORT_CALL* PFN_ReadAvailable)(int, int);
typedef void(QN4PORT_CALL* PFN_Clear)(int, int);
typedef void(QN4PORT_CALL* PFN_SetWrite)(bool, int);
typedef bool(QN4PORT_CALL* PFN_IsPowerState)(int);
typedef bool(QN4PORT_CALL* PFN_SetDataReceiver)(int, int, PortDataReceiver);
typedef void(QN4PORT_CALL* PFN_SetPowerStatusReceiver)(int, int, PortPowerStatusReceiver);
typedef void(QN4PORT_CALL* PFN_SetAsbMode)(bool, int, int, PortStatusReceiver);
typedef bool(QN4PORT_CALL* PFN_GetAsbMode)(int, int);
typedef void(QN4PORT_CALL* PFN_SetPnPMode)(bool, int, VdockPnpReceiver);
typedef bool(QN4PORT_CALL* PFN_GetPnPMode)(int);
typedef void(QN4PORT_CALL* PFN_SetVdockAlarmReceiver)(int, int, VdockAlarmReceiver);
typedef int(QN4PORT_CALL* PFN_GetPortListW)(int, char16_t*, int);
typedef int(QN4PORT_CALL* PFN_GetPortListA)(int, char*, int);
typedef int(QN4PORT_CALL* PFN_GetUsbPidListW)(char16_t*);
typedef int(QN4PORT_CALL* PFN_GetUsbPidListA)(char*);
typedef bool(QN4PORT_CALL* PFN_GetUSBDevicePathW)(const char16_t*, char16_t*);
typedef bool(QN4PORT_CALL* PFN_GetUSBDevicePathA)(const char*, char*);
typedef bool(QN4PORT_CALL* PFN_GetUSBDevicePathWBySN)(const char16_t*, char16_t*);
typedef bool(QN4PORT_CALL* PFN_GetUSBDevicePathABySN)(const char*, char*);
typedef bool(QN4PORT_CALL* PFN_ConvertUSBDevicePathW)(const char16_t*, char16_t*);
typedef bool(QN4PORT_CALL* PFN_ConvertUSBDevicePathA)(const char*, char*);
typedef bool(QN4PORT_CALL* PFN_GetDeviceNameW)(const char16_t*, char16_t*);
typedef bool(QN4PORT_CALL* PFN_GetDeviceNameA)(const char*, char*);
typedef bool(QN4PORT_CALL* PFN_GetDevicePidW)(const char16_t*, char16_t*);
typedef bool(QN4PORT_CALL* PFN_GetDevicePidA)(const char*, char*);
typedef int(QN4PORT_CALL* PFN_GetDeviceTypeW)(const char16_t*, bool);
typedef int(QN4PORT_CALL* PFN_GetDeviceTypeA)(const char*, bool);

#ifdef __cplusplus
}
#endif

#endif /* QN4PORT_H */
