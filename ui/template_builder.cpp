// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/template_builder.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QRadioButton>
#include <QSlider>

#include <algorithm>

namespace {

// The dialog-unit base: four units to a character across, eight down.
constexpr int kUnitsPerCharWidth = 4;
constexpr int kUnitsPerCharHeight = 8;
// The trackbar's tick spacing when the window does not set one.
constexpr int kDefaultTickInterval = 1;
constexpr int kStandardIconPx = 32;
constexpr int kRuleMinHeightPx = 2;
// A static text this many dialog units high holds two lines: it may wrap.
constexpr int kTwoLinesHigh = 2 * kUnitsPerCharHeight;
// The templates name faces of another platform; this sans face has about
// their metrics and stands in where they are missing.
constexpr const char* kStandInFace = "Liberation Sans";

// A group box as a frame only: an etched line around its controls, the
// caption on the line's top edge over the window's own background. It fills
// nothing, so the labels inside stand on the window's colour, as they paint
// themselves.
class EtchedGroupBox : public QGroupBox {
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFontMetrics metrics(font());
        const int top = metrics.height() / 2;
        const QRect frame = rect().adjusted(0, top, -1, -1);
        p.setPen(palette().color(QPalette::Dark));
        p.drawRect(frame.adjusted(0, 0, -1, -1));
        p.setPen(palette().color(QPalette::Light));
        p.drawRect(frame.adjusted(1, 1, 0, 0));
        if (title().isEmpty()) return;
        const QString text = QString(title()).remove(QLatin1Char('&'));
        const int indent = metrics.averageCharWidth();
        const QRect caption(indent, 0, metrics.horizontalAdvance(text) + indent, metrics.height());
        p.fillRect(caption, palette().color(QPalette::Window));
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        p.drawText(caption, Qt::AlignHCenter | Qt::AlignTop, text);
    }
};

Qt::Alignment AlignmentOf(uint32_t style) {
    Qt::Alignment a = Qt::AlignTop;
    if (style & kStyleVCenter) a = Qt::AlignVCenter;
    if (style & kStyleAlignCenter) return a | Qt::AlignHCenter;
    if (style & kStyleAlignRight) return a | Qt::AlignRight;
    return a | Qt::AlignLeft;
}

Qt::FocusPolicy FocusOf(uint32_t style) { return (style & kStyleTabStop) ? Qt::StrongFocus : Qt::ClickFocus; }

QWidget* MakeControl(QWidget* body, const ControlTemplate& c) {
    const QString text = QString::fromUtf8(c.text);
    switch (c.kind) {
    case ControlKind::Static: {
        auto* label = new QLabel(text, body);
        // Filled with the window's colour, a label whose text changes often
        // (offsets, squelch level, free space) repaints only itself, not
        // the frames and window background beneath it.
        label->setAutoFillBackground(true);
        label->setAlignment(AlignmentOf(c.style));
        // A label one line high stays on its line, as its text was sized to.
        label->setWordWrap(!(c.style & kStyleNoWrap) && c.height >= kTwoLinesHigh);
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    case ControlKind::Placeholder: {
        auto* area = new QWidget(body);
        area->setVisible(false);
        return area;
    }
    case ControlKind::DropList: {
        auto* list = new QComboBox(body);
        list->setEditable(false);
        list->setFocusPolicy(FocusOf(c.style));
        return list;
    }
    case ControlKind::RadioButton: {
        if (c.style & kStylePushLike) {
            auto* button = new QPushButton(text, body);
            button->setCheckable(true);
            button->setFocusPolicy(FocusOf(c.style));
            return button;
        }
        auto* radio = new QRadioButton(text, body);
        radio->setAutoExclusive(false);  // its set does that
        radio->setFocusPolicy(FocusOf(c.style));
        return radio;
    }
    case ControlKind::PushButton: {
        auto* button = new QPushButton(text, body);
        button->setDefault(c.style & kStyleDefault);
        button->setAutoDefault(false);
        button->setFocusPolicy(FocusOf(c.style));
        return button;
    }
    case ControlKind::Trackbar: {
        auto* slider = new QSlider(Qt::Horizontal, body);
        slider->setFocusPolicy(FocusOf(c.style));
        if (c.style & kStyleAutoTicks) {
            slider->setTickPosition((c.style & kStyleTicksTop) ? QSlider::TicksAbove : QSlider::TicksBelow);
            slider->setTickInterval(kDefaultTickInterval);
        }
        return slider;
    }
    case ControlKind::GroupBox: {
        // A group box is a frame drawn behind the controls it holds: it
        // takes no presses (they belong to the controls inside), and, kept at
        // the bottom, a change inside it does not make it paint again.
        auto* box = new EtchedGroupBox(text, body);
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->lower();  // beneath those made before it; later ones stack above it anyway
        return box;
    }
    case ControlKind::CheckBox: {
        auto* box = new QCheckBox(text, body);
        box->setFocusPolicy(FocusOf(c.style));
        return box;
    }
    case ControlKind::ListBox: {
        auto* list = new QListWidget(body);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSortingEnabled(false);
        list->setFrameShape((c.style & kStyleBorder) ? QFrame::StyledPanel : QFrame::NoFrame);
        list->setFocusPolicy(FocusOf(c.style));
        return list;
    }
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, body);
        edit->setFrame(c.style & kStyleBorder);
        edit->setAlignment(AlignmentOf(c.style & ~kStyleVCenter) & Qt::AlignHorizontal_Mask);
        if (c.style & kStyleNumber) {
            // Digits only, as typed; an empty field stays possible.
            edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        }
        edit->setFocusPolicy(FocusOf(c.style));
        return edit;
    }
    case ControlKind::Icon: {
        auto* icon = new QLabel(body);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);  // a press goes to the window
        return icon;
    }
    case ControlKind::Rule: {
        auto* rule = new QFrame(body);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Sunken);
        return rule;
    }
    }
    return nullptr;
}

bool HoldsOneLineOfText(const ControlTemplate& c, const QWidget* w) {
    if (c.kind == ControlKind::CheckBox) return true;
    if (c.kind == ControlKind::RadioButton) return !(c.style & kStylePushLike);
    if (const auto* label = qobject_cast<const QLabel*>(w); label && c.kind == ControlKind::Static)
        return !label->wordWrap();
    return false;
}

}  // namespace

DialogUnits DialogUnits::ForFont(const QFont& font) {
    const QFontMetrics metrics(font);
    static const QString kLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    DialogUnits u;
    // Rounded average, as the platform takes it.
    u.charWidthPx = (metrics.horizontalAdvance(kLetters) / 26 + 1) / 2;
    u.charHeightPx = metrics.height();
    return u;
}

int DialogUnits::XToPixels(int x) const { return x * charWidthPx / kUnitsPerCharWidth; }
int DialogUnits::YToPixels(int y) const { return y * charHeightPx / kUnitsPerCharHeight; }

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
    const int left = XToPixels(x);
    const int top = YToPixels(y);
    return QRect(left, top, XToPixels(x + width) - left, YToPixels(y + height) - top);
}

QFont TemplateFont(const DialogTemplate& dialog) {
    QFont font;
    font.setFamilies({QString::fromUtf8(dialog.fontFamily), QString::fromUtf8(kStandInFace)});
    font.setPointSize(dialog.fontPointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QWidget* BuiltControls::Find(int id) const {
    const auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
}

BuiltControls BuildControls(QWidget* body, const DialogTemplate& dialog) {
    BuiltControls built;
    body->setFont(TemplateFont(dialog));
    built.units = DialogUnits::ForFont(body->font());
    body->setFixedSize(built.units.ToPixels(0, 0, dialog.width, dialog.height).size());

    QButtonGroup* currentSet = nullptr;
    for (const ControlTemplate& c : dialog.controls) {
        QWidget* w = MakeControl(body, c);
        QRect place = built.units.ToPixels(c.x, c.y, c.width, c.height);
        // A drop-down list's height in the template includes its open list;
        // closed, it is one row high.
        if (c.kind == ControlKind::DropList) place.setHeight(w->sizeHint().height());
        // An icon without a size takes the platform's standard icon size.
        if (c.kind == ControlKind::Icon && c.width == 0) place.setSize(QSize(kStandardIconPx, kStandardIconPx));
        // A one-unit rule still needs room for its etched line.
        if (c.kind == ControlKind::Rule) place.setHeight(std::max(place.height(), kRuleMinHeightPx));
        // A one-line text in a face a little wider than the template's is
        // given the few pixels it lacks rather than cut off.
        if (HoldsOneLineOfText(c, w)) {
            const int lacking = w->sizeHint().width() - place.width();
            if (lacking > 0) {
                if (c.style & kStyleAlignRight)
                    place.setLeft(place.left() - lacking);
                else if (c.style & kStyleAlignCenter)
                    place.adjust(-lacking / 2, 0, lacking - lacking / 2, 0);
                else
                    place.setRight(place.right() + lacking);
            }
        }
        w->setGeometry(place);
        if (c.style & kStyleDisabled) w->setEnabled(false);
        if (c.id != kNoControlId) {
            w->setObjectName(QStringLiteral("control%1").arg(c.id));
            built.byId[c.id] = w;
        }
        // Radio buttons form exclusive sets from one that starts a group to
        // the next control that starts one.
        if (c.style & kStyleGroup) currentSet = nullptr;
        if (c.kind == ControlKind::RadioButton) {
            if (!currentSet) {
                currentSet = new QButtonGroup(body);
                currentSet->setExclusive(true);
            }
            currentSet->addButton(static_cast<QAbstractButton*>(w), c.id);
            built.groupOf[c.id] = currentSet;
        } else {
            currentSet = nullptr;
        }
    }
    return built;
}

std::map<int, QAction*> BuildMenu(QMenuBar* bar, const MenuTemplate& menu) {
    std::map<int, QAction*> actions;
    auto addItems = [&](auto& self, QWidget* into, std::span<const MenuItemTemplate> items) -> void {
        for (const MenuItemTemplate& item : items) {
            const QString text = QString::fromUtf8(item.text);
            if (item.flags & kMenuSeparator) {
                if (auto* m = qobject_cast<QMenu*>(into)) m->addSeparator();
                continue;
            }
            // Right-justified items of the bar, and the ones after them, go
            // into a small bar of their own in the right corner.
            if ((item.flags & kMenuRightJustify) && into == bar) {
                auto* right = new QMenuBar(bar);
                bar->setCornerWidget(right, Qt::TopRightCorner);
                into = right;
            }
            QAction* action = nullptr;
            if (!item.popup.empty()) {
                auto* popup = new QMenu(text, into);
                self(self, popup, item.popup);
                action = popup->menuAction();
                into->addAction(action);
            } else {
                action = new QAction(text, into);
                into->addAction(action);
                actions[item.id] = action;
            }
            if (item.flags & kMenuGrayed) action->setEnabled(false);
        }
    };
    addItems(addItems, bar, menu.items);
    return actions;
}

int TranslateAccelerator(const AcceleratorTable& table, const QKeyEvent& key) {
    const Qt::KeyboardModifiers mods =
        key.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (key.key() < Qt::Key_A || key.key() > Qt::Key_Z) return 0;
    const char letter = static_cast<char>('A' + (key.key() - Qt::Key_A));
    for (const AcceleratorTemplate& a : table.entries) {
        if (a.key != letter) continue;
        if (a.ctrl ? mods == Qt::ControlModifier : mods == Qt::NoModifier) return a.commandId;
    }
    return 0;
}
