// The plug-in's editor view attached to a host window under Wine (on an X server: the test
// runs under xvfb-run). One check that the Windows GUI side comes up and goes away cleanly.

#define INIT_CLASS_IID
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "RawVst3Host.h"

#include <gtest/gtest.h>

using namespace Steinberg;
using namespace vellumtone::test;

namespace
{
    void pumpMessages (DWORD milliseconds)
    {
        const DWORD end = ::GetTickCount() + milliseconds;

        while (::GetTickCount() < end)
        {
            MSG message;
            while (::PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                ::TranslateMessage (&message);
                ::DispatchMessageW (&message);
            }

            ::Sleep (5);
        }
    }
}

TEST (WineEditor, AttachesToAHostWindowAtItsSizeAndDetaches)
{
    LoadedModule module;
    ASSERT_TRUE (module.ok());
    auto* factory = module.getFactory();

    ComponentAndController instance (*factory);
    ASSERT_TRUE (instance.ready);

    IPlugView* view = instance.controller->createView (Vst::ViewType::kEditor);
    ASSERT_NE (view, nullptr);
    EXPECT_EQ (view->isPlatformTypeSupported (kPlatformTypeHWND), kResultTrue);

    HWND host = ::CreateWindowExW (0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300,
                                   nullptr, nullptr, ::GetModuleHandleW (nullptr), nullptr);
    ASSERT_NE (host, nullptr) << "no window (is there an X server?)";

    ASSERT_EQ (view->attached (host, kPlatformTypeHWND), kResultOk);
    pumpMessages (500);

    ViewRect size {};
    ASSERT_EQ (view->getSize (&size), kResultOk);
    EXPECT_EQ (size.getWidth(), 320);
    EXPECT_EQ (size.getHeight(), 190);
    EXPECT_NE (::GetWindow (host, GW_CHILD), nullptr) << "the editor made its window inside the host's";

    EXPECT_EQ (view->removed(), kResultOk);
    view->release();
    pumpMessages (100);
    ::DestroyWindow (host);

    factory->release();
}
