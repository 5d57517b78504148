// The bus selector driven through its pop-up menu, the way a user picks: the menu is a real
// window, so this program runs under its own Xvfb.

#include "TestBuses.h"
#include "X11Support.h"
#include "editor/VoiceSendEditor.h"
#include "plugin/VoiceSendProcessor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace juce
{
    // JUCE's Linux message loop step (what runDispatchLoopUntil uses).
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace vellumtone
{
struct VoiceSendEditorTestAccess
{
    static juce::ComboBox& busBox (VoiceSendEditor& e) { return e.busBox; }
};
}

using namespace vellumtone;
using namespace vellumtone::test;

namespace
{
    void pumpMessages (int milliseconds)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

        while (juce::Time::getMillisecondCounter() < end)
            if (! juce::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (2);
    }

    /** Opens the box's menu, moves the highlight by steps (from the shown item), and presses
        Return, as a user choosing from the list does. */
    void pickFromMenu (juce::ComboBox& box, int steps)
    {
        // No message loop between showing and choosing: without a window manager the menu
        // sees no focused window of ours and closes itself at its next timer tick.
        box.showPopup();

        auto* menu = juce::ModalComponentManager::getInstance()->getModalComponent (0);
        ASSERT_NE (menu, nullptr) << "no menu window came up";

        for (int i = 0; i < steps; ++i)
            menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));

        menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        pumpMessages (100);
    }
}

class BusMenu : public ::testing::Test
{
protected:
    ScopedBusNames names;
    VoiceSendProcessor processor { names.prefix };
    std::unique_ptr<VoiceSendEditor> editor { static_cast<VoiceSendEditor*> (processor.createEditor()) };

    void SetUp() override
    {
        editor->addToDesktop (0);
        editor->setVisible (true);
        pumpMessages (50);
    }

    void TearDown() override { editor.reset(); }

    /** Bus A's segment can't be had: a short object stands in its place (a full or foreign
        /dev/shm entry), so the open fails and the bus stays closed. */
    void makeBusAFail()
    {
        names.removeAll();
        const int fd = ::shm_open (("/" + names.name (0)).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::ftruncate (fd, 4096), 0);
        ::close (fd);

        processor.getVoiceBus().close();
        processor.selectBus (0);
        ASSERT_FALSE (processor.getVoiceBus().isOpen());
    }
};

TEST_F (BusMenu, PickingTheShownBusAgainRetriesAFailedMapping)
{
    makeBusAFail();
    auto& box = VoiceSendEditorTestAccess::busBox (*editor);
    ASSERT_EQ (box.getSelectedId(), 1);

    names.removeAll();   // whatever was in the way is gone now
    pickFromMenu (box, 0);

    EXPECT_TRUE (processor.getVoiceBus().isOpen()) << "the pick never reached selectBus";
    EXPECT_EQ (processor.getBusIndex(), 0);
    EXPECT_EQ (box.getSelectedId(), 1);
}

TEST_F (BusMenu, PickingAnotherBusSwitchesOnce)
{
    auto& box = VoiceSendEditorTestAccess::busBox (*editor);
    pickFromMenu (box, 2);   // A -> C

    EXPECT_EQ (box.getSelectedId(), 3);
    EXPECT_EQ (processor.getBusIndex(), 2);
    ASSERT_TRUE (processor.getVoiceBus().isOpen());

    // A healthy mapped bus picked again is left alone: a reopen would re-initialise it.
    auto& header = processor.getVoiceBus().getSegment()->header;
    header.magic = 0;
    header.writeIndex = 77;
    pickFromMenu (box, 0);
    EXPECT_EQ (header.writeIndex, 77u);
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (! vellumtone::internWindowManagerAtoms())
    {
        std::fprintf (stderr, "no X display: run under xvfb-run\n");
        return 1;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
