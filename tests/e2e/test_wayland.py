"""The agent on a Wayland desktop (wayland_desktop.py: GNOME's compositor,
headless), and that desktop's own parts the other tests rely on: its
portal's ScreenCast and the test driver of the portal's dialog."""
import pytest

from wayland_desktop import PortalDialog, WaylandDesktop


@pytest.fixture
def portal_desktop():
    d = WaylandDesktop(x11=False, portal=True)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def dialog(portal_desktop):
    driver = PortalDialog(portal_desktop)
    try:
        yield driver
    finally:
        driver.close()


def test_portal_grants_a_monitor_once_and_keeps_the_grant(portal_desktop, dialog):
    client = portal_desktop.start_screen_cast()
    dialog.accept()
    first = portal_desktop.screen_cast_result(client)
    assert first["response"] == 0, first
    assert [s["size"] for s in first["streams"]] == [[1920, 1080]], first
    assert first["restore_token"], first

    # The grant's token starts the next screen cast without a dialog: no
    # one answers one now.
    again = portal_desktop.screen_cast_result(portal_desktop.start_screen_cast(first["restore_token"]))
    assert again["response"] == 0, again
    assert [s["size"] for s in again["streams"]] == [[1920, 1080]], again


def test_portal_refusal_is_an_answer(portal_desktop, dialog):
    client = portal_desktop.start_screen_cast()
    dialog.refuse()
    answer = portal_desktop.screen_cast_result(client)
    assert answer == {"response": 1, "step": "Start", "streams": [], "restore_token": ""}
