// SPDX-License-Identifier: GPL-3.0-or-later
// The compression format chooser: the format tags that the compression layer
// offers for the capture format, then that tag's formats; OK returns the
// chosen format record.
#pragma once

#include <QDialog>

#include <cstdint>
#include <vector>

#include "platform/acm.h"
#include "platform/prompts.h"

class QComboBox;

class FormatChooser : public QDialog {
    Q_OBJECT
public:
    FormatChooser(QWidget* owner, const FormatChooseRequest& request);

    // What enumerating the formats gave; the chooser is not shown otherwise.
    MMRESULT EnumResult() const { return enumResult_; }
    QComboBox* TagList() const { return tags_; }
    QComboBox* FormatList() const { return formats_; }
    // The format record of the format selected now; null when none is.
    const std::vector<uint8_t>* Selected() const;

    bool SelectTag(uint16_t formatTag);
    // The first format of the current tag at this rate, in the capture
    // format's channel count, and of these bits unless bits is 0.
    bool SelectFormat(uint32_t samplesPerSec, uint16_t bitsPerSample);

private:
    void FillFormats();

    FormatChooseRequest request_;
    MMRESULT enumResult_ = MMSYSERR_NOERROR;
    std::vector<AcmFormatTagDetails> tagDetails_;
    std::vector<AcmFormatDetails> formatDetails_;  // those of the selected tag
    QComboBox* tags_ = nullptr;
    QComboBox* formats_ = nullptr;
};

// Runs the chooser modally: 0 with the chosen record copied into `format`
// (which does not grow), ACMERR_CANCELED when the user cancels, another
// result when there is nothing to choose from or the record does not fit.
MMRESULT ChooseFormatInWindow(QWidget* owner, const FormatChooseRequest& request, std::vector<uint8_t>* format);
