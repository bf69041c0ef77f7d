#include "app/window/UDPClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "client/drives/DrvMan_UDPClient.h"
#include "devices/drives/DriveManager.h"
#include "foundation/options/OptionsBase.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"

namespace ds {
namespace {

constexpr char kStartCaption[] = "Start";
constexpr char kStopCaption[] = "Stop";
constexpr char kBaseTestCaption[] = "Server Drive Read Speed";
constexpr char kConnectionFailed[] = "The stream server does not answer at this address and port.";
constexpr char kNoDrives[] = "The stream server offers no drives.";
constexpr char kSpeedError[] = "Error Testing Server Drive";
constexpr char kNoDetails[] = "(its details did not come)";
// The item data of a listed drive whose details did not come: no index of the details.
constexpr qulonglong kNoDrive = std::numeric_limits<qulonglong>::max();

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The hourglass while an operation runs.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Pump() { QCoreApplication::processEvents(); }

}  // namespace

// ---- TframeTest ---------------------------------------------------------------------------

struct TframeTest::Impl {
  QFrame* frame = nullptr;  // owned by its parent widget
  QLabel* lTest = nullptr;
  QLabel* lBytPerSec = nullptr;
  QProgressBar* gPos = nullptr;
  QFrame* Bevel1 = nullptr;
  QFrame* Bevel2 = nullptr;
  QString foreground = "black";
};

TframeTest::TframeTest(QWidget* parent, const std::string& caption, const std::string& name)
    : F(std::make_unique<Impl>()) {
  F->frame = new QFrame(parent);
  F->frame->setObjectName(Q(name));
  auto* layout = new QHBoxLayout(F->frame);
  F->lTest = new QLabel(Q(caption), F->frame);
  F->lTest->setObjectName("lTest");
  F->lTest->setMinimumWidth(220);
  F->Bevel1 = new QFrame(F->frame);
  F->Bevel1->setObjectName("Bevel1");
  F->Bevel1->setFrameShape(QFrame::VLine);
  F->gPos = new QProgressBar(F->frame);
  F->gPos->setObjectName("gPos");
  F->gPos->setTextVisible(false);
  F->gPos->setValue(0);
  F->Bevel2 = new QFrame(F->frame);
  F->Bevel2->setObjectName("Bevel2");
  F->Bevel2->setFrameShape(QFrame::VLine);
  F->lBytPerSec = new QLabel(F->frame);
  F->lBytPerSec->setObjectName("lBytPerSec");
  layout->addWidget(F->lTest);
  layout->addWidget(F->Bevel1);
  layout->addWidget(F->gPos, 1);
  layout->addWidget(F->Bevel2);
  layout->addWidget(F->lBytPerSec);
  FrameResize();
}

TframeTest::~TframeTest() = default;

QWidget* TframeTest::Widget() const { return F->frame; }

void TframeTest::ShowProgress(int64_t bps, int64_t maxbps) {
  // The gauge counts in ints: scale both alike when the rates are larger.
  int64_t scale = 1;
  while (maxbps / scale > 1'000'000'000 || bps / scale > 1'000'000'000) scale *= 1000;
  F->gPos->setMaximum(static_cast<int>(maxbps / scale));
  F->gPos->setValue(static_cast<int>(std::min(bps, maxbps) / scale));
  if (bps == maxbps) {
    F->foreground = "blue";
  } else if (4 * bps > maxbps) {
    F->foreground = "lime";
  }
  F->gPos->setStyleSheet(
      "QProgressBar { background-color: red; } QProgressBar::chunk { "
      "background-color: " +
      F->foreground + "; }");
  F->lBytPerSec->setText(Q(fmt::sprintf("%0.4f : MB/sec", static_cast<double>(bps) / 1000.0)));
}

void TframeTest::FrameResize() { F->Bevel2->setFixedWidth(F->gPos->width() / 5 + 10); }

// ---- TfrmUDPClient ------------------------------------------------------------------------

struct TfrmUDPClient::Impl {
  UDPClientDialogSetup setup;
  std::unique_ptr<QDialog> dialog;
  QTabWidget* pcMain = nullptr;
  QWidget* tsConnection = nullptr;
  QWidget* tsSpeedTest = nullptr;
  QLineEdit* edIPAddress = nullptr;
  QSpinBox* sePortNumber = nullptr;
  QComboBox* cbMaxPacketSize = nullptr;
  QCheckBox* cbUseCompression = nullptr;
  QCheckBox* cbUseChecksumming = nullptr;
  QCheckBox* cbUseEncryption = nullptr;
  QSpinBox* seEncryption = nullptr;
  int32_t encryption_tag = -1;  // the remembered encryption value while the box is off
  QPushButton* btnConnect = nullptr;
  QTreeWidget* lvRemoteDevices = nullptr;
  // The drives' details; an item's data is its index here.
  std::vector<std::unique_ptr<TDriveDataEntLocalDevice>> drives;
  QScrollArea* sbTestFrames = nullptr;
  QWidget* framesHost = nullptr;
  QVBoxLayout* framesLayout = nullptr;
  std::vector<std::unique_ptr<TframeTest>> frames;
  int32_t frameNumber = 0;
  QPushButton* btnStart = nullptr;
  QProgressBar* pBar = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnHelp = nullptr;
  bool FbAbort = false;
  bool running = false;

  // Speed test state.
  std::unique_ptr<TUDPClient_StreamCollector> client;
  std::string driveName;
  int64_t driveSize = 0;
  int64_t readLimit = 0;
  int64_t baseRate = 0;

  TOptions* Options() const { return setup.options != nullptr ? setup.options : GlobalOptions(); }
  void Error(const std::string& text) {
    if (setup.show_error) {
      setup.show_error(text);
    } else {
      QMessageBox::critical(dialog.get(), dialog->windowTitle(), Q(text));
    }
  }
  void ClearDrives() {
    lvRemoteDevices->clear();
    drives.clear();
  }
  int32_t SelectedIndex() const {
    QTreeWidgetItem* item = lvRemoteDevices->currentItem();
    if (item == nullptr || !item->isSelected()) return -1;
    return lvRemoteDevices->indexOfTopLevelItem(item);
  }
  const TDriveDataEntLocalDevice* SelectedDrive() const {
    QTreeWidgetItem* item = lvRemoteDevices->currentItem();
    if (item == nullptr || !item->isSelected()) return nullptr;
    const size_t at = item->data(0, Qt::UserRole).toULongLong();
    return at < drives.size() ? drives[at].get() : nullptr;
  }
  void AddressChanged() {
    static const QRegularExpression kAddress(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
    btnConnect->setEnabled(kAddress.match(edIPAddress->text().trimmed()).hasMatch());
  }
  void EncryptionClicked() {
    const bool on = cbUseEncryption->isChecked();
    seEncryption->setEnabled(on);
    if (on) {
      seEncryption->setValue(encryption_tag);
    } else {
      if (seEncryption->value() != -1) encryption_tag = seEncryption->value();
      seEncryption->setValue(-1);
    }
  }
  void SelectionChanged() {
    const bool selected = SelectedDrive() != nullptr;
    btnStart->setEnabled(selected);
    btnOK->setEnabled(selected);
  }

  void Build(QWidget* parent);
  void RunSpeedTest();
  int64_t OneTest(const std::string& caption, bool compressed, bool hashed, uint32_t packet_size,
                  int16_t encryption);
};

void TfrmUDPClient::Impl::Build(QWidget* parent) {
  dialog = std::make_unique<QDialog>(parent);
  dialog->setObjectName("frmUDPClient");
  dialog->setWindowTitle("Remote Drive (UDP)");
  auto* top = new QVBoxLayout(dialog.get());
  pcMain = new QTabWidget(dialog.get());
  pcMain->setObjectName("pcMain");
  top->addWidget(pcMain);

  tsConnection = new QWidget;
  tsConnection->setObjectName("tsConnection");
  pcMain->addTab(tsConnection, "Connection");
  auto* c = new QVBoxLayout(tsConnection);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Server address:"));
  edIPAddress = new QLineEdit;
  edIPAddress->setObjectName("edIPAddress");
  edIPAddress->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9.]*"), edIPAddress));
  row->addWidget(edIPAddress, 1);
  row->addWidget(new QLabel("Port:"));
  sePortNumber = new QSpinBox;
  sePortNumber->setObjectName("sePortNumber");
  sePortNumber->setRange(1, 65535);
  row->addWidget(sePortNumber);
  btnConnect = new QPushButton("Connect");
  btnConnect->setObjectName("btnConnect");
  row->addWidget(btnConnect);
  c->addLayout(row);

  auto* options = new QHBoxLayout;
  options->addWidget(new QLabel("Packet size:"));
  cbMaxPacketSize = new QComboBox;
  cbMaxPacketSize->setObjectName("cbMaxPacketSize");
  for (const uint32_t p : UDPPacketSizes) cbMaxPacketSize->addItem(QString::number(p), p);
  options->addWidget(cbMaxPacketSize);
  cbUseCompression = new QCheckBox("Compression");
  cbUseCompression->setObjectName("cbUseCompression");
  cbUseChecksumming = new QCheckBox("Checksums");
  cbUseChecksumming->setObjectName("cbUseChecksumming");
  // The entry's encryption option: kept for the entries and servers that carry it, it does
  // nothing (whether a session is encrypted follows the server's key).
  cbUseEncryption = new QCheckBox("Encryption");
  cbUseEncryption->setObjectName("cbUseEncryption");
  seEncryption = new QSpinBox;
  seEncryption->setObjectName("seEncryption");
  seEncryption->setRange(-1, 32767);
  options->addWidget(cbUseCompression);
  options->addWidget(cbUseChecksumming);
  options->addWidget(cbUseEncryption);
  options->addWidget(seEncryption);
  options->addStretch(1);
  c->addLayout(options);

  lvRemoteDevices = new QTreeWidget;
  lvRemoteDevices->setObjectName("lvRemoteDevices");
  lvRemoteDevices->setColumnCount(3);
  lvRemoteDevices->setHeaderLabels({"Device", "Volume", "Size"});
  lvRemoteDevices->setRootIsDecorated(false);
  lvRemoteDevices->header()->setStretchLastSection(false);
  lvRemoteDevices->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  c->addWidget(lvRemoteDevices, 1);

  tsSpeedTest = new QWidget;
  tsSpeedTest->setObjectName("tsSpeedTest");
  pcMain->addTab(tsSpeedTest, "Speed Test");
  auto* s = new QVBoxLayout(tsSpeedTest);
  auto* Label1 = new QLabel(
      "Measures the server's own read speed, then reads at each packet size and, at the best "
      "size, with compression, with checksums and with encryption.");
  Label1->setObjectName("Label1");
  Label1->setWordWrap(true);
  s->addWidget(Label1);
  sbTestFrames = new QScrollArea;
  sbTestFrames->setObjectName("sbTestFrames");
  sbTestFrames->setWidgetResizable(true);
  framesHost = new QWidget;
  framesLayout = new QVBoxLayout(framesHost);
  framesLayout->addStretch(1);
  sbTestFrames->setWidget(framesHost);
  s->addWidget(sbTestFrames, 1);
  auto* Panel2 = new QHBoxLayout;
  btnStart = new QPushButton(kStartCaption);
  btnStart->setObjectName("btnStart");
  pBar = new QProgressBar;
  pBar->setObjectName("pBar");
  pBar->setRange(0, 100);
  pBar->setValue(0);
  Panel2->addWidget(btnStart);
  Panel2->addWidget(pBar, 1);
  s->addLayout(Panel2);

  auto* pnlButtons = new QHBoxLayout;
  pnlButtons->addStretch(1);
  btnOK = new QPushButton("OK");
  btnOK->setObjectName("btnOK");
  btnCancel = new QPushButton("Cancel");
  btnCancel->setObjectName("btnCancel");
  btnHelp = new QPushButton("Help");
  btnHelp->setObjectName("btnHelp");
  btnHelp->setEnabled(false);
  pnlButtons->addWidget(btnOK);
  pnlButtons->addWidget(btnCancel);
  pnlButtons->addWidget(btnHelp);
  top->addLayout(pnlButtons);
  dialog->resize(720, 480);

  btnOK->setEnabled(false);
  btnStart->setEnabled(false);
  btnConnect->setEnabled(false);
  QObject::connect(edIPAddress, &QLineEdit::textChanged, [this] { AddressChanged(); });
  QObject::connect(cbUseEncryption, &QCheckBox::clicked, [this] { EncryptionClicked(); });
  QObject::connect(lvRemoteDevices, &QTreeWidget::itemSelectionChanged,
                   [this] { SelectionChanged(); });
  QObject::connect(btnOK, &QPushButton::clicked, dialog.get(), &QDialog::accept);
  QObject::connect(btnCancel, &QPushButton::clicked, dialog.get(), &QDialog::reject);
}

TfrmUDPClient::TfrmUDPClient(UDPClientDialogSetup setup, QWidget* parent)
    : F(std::make_unique<Impl>()) {
  F->setup = std::move(setup);
  F->Build(parent);
  QObject::connect(F->btnConnect, &QPushButton::clicked, [this] { btnConnectClick(); });
  QObject::connect(F->btnStart, &QPushButton::clicked, [this] { btnStartClick(); });
}

TfrmUDPClient::~TfrmUDPClient() {
  F->ClearDrives();
  F->frames.clear();
}

QDialog* TfrmUDPClient::Dialog() const { return F->dialog.get(); }
bool TfrmUDPClient::Running() const { return F->running; }

void TfrmUDPClient::Fill(const TDriveDataUDPNetwork& drive, bool is_new) {
  F->pcMain->setCurrentWidget(F->tsConnection);
  std::string configured;
  if (TOptions* options = F->Options()) {
    configured = options->GetOptionData("Configuration", "UDPIpAddress")->Str();
  }
  if (is_new) {
    F->edIPAddress->setText(Q(configured));
    F->sePortNumber->setValue(443);
    F->cbMaxPacketSize->setCurrentIndex(0);  // 1500
    F->cbUseCompression->setChecked(true);
    F->cbUseChecksumming->setChecked(false);
    F->encryption_tag = -1;
    F->cbUseEncryption->setChecked(false);
  } else {
    F->edIPAddress->setText(Q(drive.IpAddress().empty() ? configured : drive.IpAddress()));
    F->sePortNumber->setValue(drive.IpPort());
    F->cbMaxPacketSize->setCurrentIndex(
        std::max(0, F->cbMaxPacketSize->findData(drive.MaxPacketSize())));
    F->cbUseCompression->setChecked(drive.IsCompressed());
    F->cbUseChecksumming->setChecked(drive.IsHashed());
    F->encryption_tag = drive.Encryption();
    F->cbUseEncryption->setChecked(drive.Encryption() >= 0);
  }
  F->EncryptionClicked();
  F->btnConnect->setEnabled(!F->edIPAddress->text().trimmed().isEmpty());
}

void TfrmUDPClient::TakeInto(TDriveDataUDPNetwork& drive) {
  const std::string address = F->edIPAddress->text().toStdString();
  if (TOptions* options = F->Options()) {
    options->GetOptionData("Configuration", "UDPIpAddress")
        ->SetStr(F->edIPAddress->text().trimmed().toStdString());
  }
  drive.SetIpAddress(address);
  drive.SetIpPort(F->sePortNumber->value());
  // The drive picked is the one the entry stands for: its details are recorded with it.
  if (const TDriveDataEntLocalDevice* selected = F->SelectedDrive()) drive.TakeDrive(*selected);
  drive.SetIsCompressed(F->cbUseCompression->isChecked());
  drive.SetIsHashed(F->cbUseChecksumming->isChecked());
  // The value the person sees: an edit made while the box stays checked counts, and an
  // unchecked box means no encryption.
  drive.SetEncryption(static_cast<int16_t>(F->seEncryption->value()));
  drive.SetMaxPacketSize(UDPPacketSizes[static_cast<size_t>(std::clamp(
      F->cbMaxPacketSize->currentIndex(), 0, static_cast<int>(UDPPacketSizes.size()) - 1))]);
}

bool TfrmUDPClient::Display(TDriveDataUDPNetwork& drive, bool is_new) {
  Fill(drive, is_new);
  if (F->dialog->exec() != QDialog::Accepted) return false;
  TakeInto(drive);
  return true;
}

void TfrmUDPClient::btnConnectClick() {
  F->ClearDrives();
  F->btnOK->setEnabled(false);
  F->btnStart->setEnabled(false);
  WaitCursor cursor;
  std::string why;
  auto client = TUDPClient_StreamCollector::New(F->edIPAddress->text().toStdString(),
                                                F->sePortNumber->value(), F->setup.client, &why);
  if (!client) {
    // The reason too: a server that refuses this client's key answers all the same.
    F->Error(why.empty() ? std::string(kConnectionFailed) : kConnectionFailed + ("\n" + why));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(F->setup.settle_ms));
  const int32_t count = client->ListDrives();
  if (count < 0) {
    F->Error(kConnectionFailed);
    return;
  }
  if (count == 0) {
    F->Error(kNoDrives);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TDriveDataEntLocalDevice> details = client->DriveDetails(i);
    if (!details) {
      // Every drive the count gave is listed, in the server's order: one whose details did
      // not come says so and cannot be chosen.
      auto* item = new QTreeWidgetItem(F->lvRemoteDevices);
      item->setText(0, Q(fmt::format("Drive {}", i)));
      item->setText(1, Q(kNoDetails));
      item->setData(0, Qt::UserRole, static_cast<qulonglong>(kNoDrive));
      item->setFlags(Qt::NoItemFlags);
      continue;
    }
    auto* item = new QTreeWidgetItem(F->lvRemoteDevices);
    item->setText(0, Q(details->ddeDeviceName()));
    item->setText(1, Q(details->ddeDeviceVolumeName()));
    item->setText(2, Q(FormatByteSize(details->ddeDeviceSize())));
    item->setData(0, Qt::UserRole, static_cast<qulonglong>(F->drives.size()));
    F->drives.push_back(std::move(details));
  }
  F->lvRemoteDevices->resizeColumnToContents(0);
  F->lvRemoteDevices->resizeColumnToContents(2);
}

void TfrmUDPClient::btnStartClick() {
  if (!F->running) {
    F->btnStart->setText(kStopCaption);
    F->FbAbort = false;
    F->running = true;
    F->RunSpeedTest();
    F->running = false;
  } else {
    Abort();
  }
}

void TfrmUDPClient::Abort() {
  F->FbAbort = true;
  F->btnStart->setText(kStartCaption);
}

int64_t TfrmUDPClient::Impl::OneTest(const std::string& caption, bool compressed, bool hashed,
                                     uint32_t packet_size, int16_t encryption) {
  Pump();
  if (FbAbort) return 0;
  auto frame =
      std::make_unique<TframeTest>(framesHost, caption, "f" + std::to_string(++frameNumber));
  framesLayout->insertWidget(framesLayout->count() - 1, frame->Widget());
  sbTestFrames->ensureWidgetVisible(frame->Widget());
  TframeTest* shown = frame.get();
  frames.push_back(std::move(frame));
  if (setup.on_frame) setup.on_frame(caption);
  if (!client->OpenDrive(driveName)) return 0;
  client->SetIsCompressed(compressed);
  client->SetIsHashed(hashed);
  client->SetEncryption(encryption);
  if (client->MaxPacketSize() != packet_size) client->SetMaxPacketSize(packet_size);

  // Reads in chunks, so that the stop button and the time limit are looked at often, and
  // never beyond the drive.
  std::vector<uint8_t> buffer(kSpeedTestChunk);
  const uint64_t start = NowMs();
  int64_t total = 0;
  int64_t offset = 0;
  while (offset < driveSize) {
    bool abort = false;
    const auto want = static_cast<uint32_t>(std::min<int64_t>(kSpeedTestChunk, driveSize - offset));
    const int32_t n = client->ReadData(offset, buffer.data(), want, abort);
    if (n > 0) {
      total += n;
      offset += n;
    }
    Pump();
    if (FbAbort || abort || n <= 0 || offset > readLimit ||
        NowMs() - start >= setup.test_limit_ms) {
      break;
    }
  }
  const uint64_t elapsed = std::max<uint64_t>(NowMs() - start, 1);
  const int64_t rate = total / static_cast<int64_t>(elapsed);
  shown->ShowProgress(rate, baseRate);
  pBar->setValue(pBar->value() + 10);
  client->CloseDrive();
  return rate;
}

void TfrmUDPClient::Impl::RunSpeedTest() {
  WaitCursor cursor;
  pBar->setValue(0);
  client = TUDPClient_StreamCollector::New(edIPAddress->text().trimmed().toStdString(),
                                           sePortNumber->value(), setup.client);
  uint32_t packet_before = 0;
  if (client) {
    packet_before = client->MaxPacketSize();
    std::this_thread::sleep_for(std::chrono::milliseconds(setup.settle_ms));
    std::unique_ptr<TDriveDataEntLocalDevice> details;
    const int32_t selected = SelectedIndex();
    // A server whose drives changed since the list was filled is not tested.
    if (client->ListDrives() == lvRemoteDevices->topLevelItemCount() && selected >= 0) {
      frames.clear();
      frameNumber = 0;
      details = client->DriveDetails(selected);
    }
    std::string why;
    if (details && !client->OpenDrive(details->ddeDeviceName(), &why)) {
      // Never another drive's speed: the drive that opened is not shown to be the one chosen.
      Error(std::string(kSpeedError) + "\n" + why);
    } else if (details) {
      driveName = details->ddeDeviceName();
      driveSize = details->ddeDeviceSize();
      auto base = std::make_unique<TframeTest>(framesHost, kBaseTestCaption, "base");
      framesLayout->insertWidget(0, base->Widget());
      TframeTest* base_frame = base.get();
      frames.push_back(std::move(base));
      if (setup.on_frame) setup.on_frame(kBaseTestCaption);
      const uint64_t start = NowMs();
      const int32_t bytes = client->TestDriveSpeed(static_cast<int32_t>(setup.server_test_ms));
      const auto elapsed = static_cast<int64_t>(std::max<uint64_t>(NowMs() - start, 1));
      if (bytes < 0) {
        Error(kSpeedError);
        client->CloseDrive();
      } else {
        baseRate = bytes / elapsed;
        if (!FbAbort) base_frame->ShowProgress(baseRate, baseRate);
        readLimit = int64_t{5} * bytes;
        pBar->setValue(pBar->value() + 10);
        client->CloseDrive();
        client->SetProgressBar(10);

        uint32_t best = UDPPacketSizes[0];
        int64_t best_rate = 0;
        int32_t progress = 20;
        for (const uint32_t size : UDPPacketSizes) {
          if (FbAbort) break;
          const int64_t rate = OneTest(fmt::sprintf("Packet Size %d", static_cast<int32_t>(size)),
                                       false, false, size, -1);
          if (rate > best_rate) {
            best_rate = rate;
            best = size;
          }
          client->SetProgressBar(progress);
          progress += 10;
        }
        const auto best_caption = [best](const char* suffix) {
          return fmt::sprintf("Packet Size %d", static_cast<int32_t>(best)) + suffix;
        };
        if (!FbAbort) {
          OneTest(best_caption(" (Compression)"), true, false, best, -1);
          client->SetProgressBar(80);
        }
        if (!FbAbort) {
          OneTest(best_caption(" (Checksum - Default)"), false, true, best, -1);
          client->SetProgressBar(90);
        }
        if (!FbAbort) {
          OneTest(best_caption(" (Encryption)"), false, false, best, 0);
          client->SetProgressBar(100);
        }
      }
    }
  }
  if (client) {
    // The packet size is the server's for every client: leave it as this test found it.
    if (client->MaxPacketSize() != packet_before) client->SetMaxPacketSize(packet_before);
    client->SetProgressBar(0);
    client.reset();
  }
  pBar->setValue(0);
  btnStart->setText(kStartCaption);
  FbAbort = false;
}

void InstallRemoteDriveDialog() {
  SetRemoteDriveDialog([](TDriveDataUDPNetwork& drive, bool is_new) {
    TfrmUDPClient form;
    return form.Display(drive, is_new);
  });
}

}  // namespace ds
