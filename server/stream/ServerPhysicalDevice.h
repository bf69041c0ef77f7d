#pragma once
// ServerPhysicalDevice: one opened drive instance of the stream server: its own instance
// number, options and key (each rtOpenDrive makes one, also for a drive already open). Its
// device is read by ReadAt alone; the options are atomic. It lives as long as its last holder.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/physical/physicaldevice.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/FileVersion.h"
#include "platform/UdpSocket.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds {

// The device is shared by the instance table, the instance's read worker and the speed test;
// ReadAt's lock (FDeviceLock) keeps a speed test and a worker from moving each other's
// position. The options are atomic: set on the listener thread and read by the worker. The
// instance number, key, opener, open answer, open time and Opened are set once, on the device
// job that opens the device, before the instance table's lock publishes the instance; after
// that they are only read. A worker still finishing a read keeps the object alive.
class TServerPhysicalDevice : public TPhysicalDevice {
 public:
  explicit TServerPhysicalDevice(DeviceLayer& layer = DefaultDeviceLayer())
      : TPhysicalDevice(layer) {}

  int32_t Server_InstanceId() const { return FServer_InstanceId; }
  void SetServer_InstanceId(int32_t value) { FServer_InstanceId = value; }
  // The transfer options (doHashed, doCompressed), one value: the stages its read answers go
  // through now (AnswerCodec).
  AnswerStages Server_Stages() const { return FServer_Stages.load(); }
  // Sets the stage option names from value (rtSetDriveOption); false for an option that names
  // none, which changes nothing.
  bool SetServer_Stage(int32_t option, int32_t value) {
    AnswerStages now = FServer_Stages.load();
    AnswerStages next;
    do {
      next = now;
      if (!next.Set(option, value)) return false;
    } while (!FServer_Stages.compare_exchange_weak(now, next));
    return true;
  }
  // The encryption value the opener last set (option doEncryption): stored only, and it
  // decides nothing. Whether the instance's answers are encrypted follows its key
  // (Server_Key), fixed at the open; nothing here reads this value.
  int16_t Server_Encryption() const { return FServer_Encryption.load(); }
  void SetServer_Encryption(int16_t value) { FServer_Encryption.store(value); }
  // The form of the instance's answers, chosen at the open (AnswerCodec): its AES key, none
  // when the server held no public key then, and the key its answers are sealed under when its
  // opener asked for sealed answers (none: the answers take the form of peers from before).
  // Set once, before any worker exists.
  const InstanceKeys& Server_Answers() const { return FServer_Answers; }
  void SetServer_Answers(const InstanceKeys& value) { FServer_Answers = value; }
  const std::optional<SessionKey>& Server_Key() const { return FServer_Answers.Key(); }
  // The peer that opened the instance: the only one allowed to close it, set its options or
  // test its speed.
  const UdpAddress& Opener() const { return FOpener; }
  void SetOpener(const UdpAddress& value) { FOpener = value; }
  // The request that opened the instance (its id and the drive index it named) and the answer
  // it got: a repeat of that request (a client that lost the answer asks again under the same
  // id, for the same drive) is given the same answer instead of a second instance. Set once,
  // before the instance is in the table.
  int32_t OpenReqId() const { return FOpenReqId; }
  int32_t OpenIndex() const { return FOpenIndex; }
  const std::vector<uint8_t>& OpenAnswer() const { return FOpenAnswer; }
  void SetOpenAnswer(int32_t req_id, int32_t index, std::vector<uint8_t> answer) {
    FOpenReqId = req_id;
    FOpenIndex = index;
    FOpenAnswer = std::move(answer);
  }
  // When the instance was opened (the server's clock), set once before it is in the table,
  // and whether its opener has named it in a request since (a read, an option, a speed test,
  // a heartbeat): only a peer that received the open answer knows the number.
  uint64_t OpenedAtMs() const { return FOpenedAtMs; }
  void SetOpenedAtMs(uint64_t value) { FOpenedAtMs = value; }
  bool Used() const { return FUsed.load(); }
  void MarkUsed() { FUsed.store(true); }
  // Whether the opener named it while its address had not spent its budget of requests that
  // name no instance of its own: not a guess, so the address receives the server's answers.
  bool Proven() const { return FProven.load(); }
  void MarkProven() { FProven.store(true); }
  // Whether OpenDevice succeeded; the reads of an instance that did not open fail.
  bool Opened() const { return FOpened; }
  void SetOpened(bool value) { FOpened = value; }

  // The one read of the device, for the worker and the speed test alike: up to count bytes
  // at offset, under the device's lock, never past the drive's size (a read that runs past it
  // is cut there). The bytes delivered (unreadable sectors as zeros); nothing when the device
  // did not open or offset lies outside it (negative, at or past the end).
  std::optional<int32_t> ReadAt(int64_t offset, void* buffer, int32_t count)
      DS_EXCLUDES(FDeviceLock);

 private:
  // The device's read, which moves its position: FDeviceLock guards the position and the
  // handle of the base class, whose members cannot name it, so every read goes through here.
  int64_t ReadLocked(int64_t offset, void* buffer, int32_t count) DS_REQUIRES(FDeviceLock) {
    return ReadUpToAt(offset, buffer, count);
  }

  TFileVersion FServer_Version;  // not filled
  int32_t FServer_InstanceId = 0;
  std::atomic<AnswerStages> FServer_Stages{AnswerStages{}};
  static_assert(std::atomic<AnswerStages>::is_always_lock_free);
  std::atomic<int16_t> FServer_Encryption{0};
  InstanceKeys FServer_Answers;
  UdpAddress FOpener;
  int32_t FOpenReqId = 0;
  int32_t FOpenIndex = -1;
  std::vector<uint8_t> FOpenAnswer;
  uint64_t FOpenedAtMs = 0;
  std::atomic<bool> FUsed{false};
  std::atomic<bool> FProven{false};
  bool FOpened = false;
  Mutex FDeviceLock;  // held around every read of the device (ReadAt, ReadLocked)
};

}  // namespace ds
