// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs/format_chooser.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

// Room the window manager's title bar takes beside the title: the icon and
// the buttons.
constexpr int kTitleBarChromePx = 120;

}  // namespace

// The order of the build matters. Both boxes exist before the enumeration fills the tags, the tag
// signal is connected once they are in, and the preferred format is picked while formatDetails_
// already holds the tag's records. enumResult_ keeps the outcome for ChooseFormatInWindow.
FormatChooser::FormatChooser(QWidget* owner, const FormatChooseRequest& request)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      request_(request) {
    setModal(true);
    setWindowTitle(QString::fromStdString(request.title));
    tags_ = new QComboBox(this);
    tags_->setObjectName(QStringLiteral("formatTags"));
    formats_ = new QComboBox(this);
    formats_->setObjectName(QStringLiteral("formats"));
    // Each list as wide as its longest entry: the attributes tell formats
    // apart by their ends ("..., Mono" against "..., Stereo").
    tags_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    formats_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("&Format:"), tags_);
    fields->addRow(QStringLiteral("&Attributes:"), formats_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetMinimumSize);  // never narrower than the lists

    enumResult_ = acmFormatTagEnum(request_.source, request_.enumFlags, &tagDetails_);
    // Success with no tags counts as a failure, so that ChooseFormatInWindow returns
    // MMSYSERR_NODRIVER instead of showing two empty lists.
    if (enumResult_ == MMSYSERR_NOERROR && tagDetails_.empty()) enumResult_ = MMSYSERR_NODRIVER;
    // The tag number travels as the entry's data; FillFormats and SelectTag work from it, not from
    // the name.
    for (const AcmFormatTagDetails& t : tagDetails_) tags_->addItem(QString::fromStdString(t.name), t.formatTag);
    // Connected only now, because the first entry added to an empty combo box becomes current and
    // would signal. The call below fills the formats for that first tag instead.
    connect(tags_, &QComboBox::currentIndexChanged, this, &FormatChooser::FillFormats);
    FillFormats();
    // Offered first: the audio as it is captured, uncompressed, so that
    // Enter alone never changes the recording's rate or size.
    if (SelectTag(WAVE_FORMAT_PCM)) SelectFormat(request_.source.nSamplesPerSec, request_.source.wBitsPerSample);
    // Nothing to pick: OK stays off.
    connect(formats_, &QComboBox::currentIndexChanged, this,
            [this, buttons] { buttons->button(QDialogButtonBox::Ok)->setEnabled(Selected() != nullptr); });
    // The connection reports later changes only, so the state for the row already selected is set
    // by hand.
    buttons->button(QDialogButtonBox::Ok)->setEnabled(Selected() != nullptr);
    // The title says what to choose: wide enough to show it whole, in the
    // bold face title bars use.
    QFont titleFont = font();
    titleFont.setBold(true);
    // With a title 300 px wide the window needs 300 + 120 = 420 px; a size hint of 380 gives way
    // to that, one of 500 stands.
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + kTitleBarChromePx;
    resize(std::max(sizeHint().width(), titleWidth), sizeHint().height());
}

void FormatChooser::FillFormats() {
    formatDetails_.clear();
    formats_->clear();
    if (tags_->currentIndex() < 0) return;
    const auto tag = static_cast<uint16_t>(tags_->currentData().toUInt());
    // The records are stored before their entries are added: the first entry becomes current at
    // once, and the OK handler then asks Selected() for its record. A failed enumeration leaves
    // both lists empty, which keeps OK off.
    if (acmFormatEnum(request_.source, request_.enumFlags, tag, &formatDetails_) != MMSYSERR_NOERROR) {
        formatDetails_.clear();
    }
    for (const AcmFormatDetails& d : formatDetails_) formats_->addItem(QString::fromStdString(d.description));
}

// Row i of the box is formatDetails_[i], as FillFormats adds one entry for each record in order.
// The pointer leads into that vector, so it holds only until FillFormats runs again or the chooser
// is destroyed.
const std::vector<uint8_t>* FormatChooser::Selected() const {
    const int row = formats_->currentIndex();
    if (row < 0 || static_cast<size_t>(row) >= formatDetails_.size()) return nullptr;
    return &formatDetails_[static_cast<size_t>(row)].format;
}

bool FormatChooser::SelectTag(uint16_t formatTag) {
    const int row = tags_->findData(formatTag);
    if (row < 0) return false;
    // A change of row runs FillFormats through the signal before this returns, so SelectFormat may
    // follow directly. If the row was current already, no signal comes and the list stands as it
    // is.
    tags_->setCurrentIndex(row);
    return true;
}

bool FormatChooser::SelectFormat(uint32_t samplesPerSec, uint16_t bitsPerSample) {
    for (size_t i = 0; i < formatDetails_.size(); ++i) {
        WAVEFORMATEX f{};
        // The record is plain bytes, so its header is copied into an aligned structure before its
        // fields are read.
        std::memcpy(&f, formatDetails_[i].format.data(), sizeof f);
        // For a mono source, 8000 Hz and 16 bits, an 8000 Hz stereo entry is passed over here and
        // an 8-bit mono one by the next test. With bits 0 that 8-bit entry would be taken.
        if (f.nChannels != request_.source.nChannels || f.nSamplesPerSec != samplesPerSec) continue;
        if (bitsPerSample != 0 && f.wBitsPerSample != bitsPerSample) continue;
        formats_->setCurrentIndex(static_cast<int>(i));
        return true;
    }
    return false;
}

MMRESULT ChooseFormatInWindow(QWidget* owner, const FormatChooseRequest& request, std::vector<uint8_t>* format) {
    if (format == nullptr) return MMSYSERR_INVALPARAM;
    FormatChooser chooser(owner, request);
    if (chooser.EnumResult() != MMSYSERR_NOERROR) return chooser.EnumResult();
    if (chooser.exec() != QDialog::Accepted) return ACMERR_CANCELED;
    const std::vector<uint8_t>* chosen = chooser.Selected();
    if (chosen == nullptr) return ACMERR_CANCELED;
    // Copied while the chooser still lives, since the record belongs to it.
    return AcmCopyFormatToBlock(*chosen, format);
}
