"""The command line and the one-shot commands, run as the parent runs them."""
import os
import struct
import subprocess
import time
from pathlib import Path

import pytest

AGENT = os.environ.get("VORLET_AGENT", "")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

RECORD_SCREEN_USAGE = (
    "vorlet-agent record-screen --out <out> --display <display> -x <x> -y <y> --width <width> --height <height> "
    "[--exclude-window <exclude-window> ...] [--record-kind <record-kind>] [--camera <camera>] "
    "[--microphone <microphone>]")


def run_agent(env, *args, timeout=20):
    return subprocess.run([AGENT, *args], env=env, capture_output=True, timeout=timeout)


def no_display_env(desktop):
    env = desktop.env()
    del env["DISPLAY"]
    return env


@pytest.fixture
def windows(desktop, tools_dir):
    """Starts vorlet-test-window clients; returns their window ids. All are stopped at the end."""
    started = []

    def open_window(*args):
        proc = subprocess.Popen([os.path.join(tools_dir, "vorlet-test-window"), *args], env=desktop.env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(proc)
        line = proc.stdout.readline()
        assert line.strip(), proc.stderr.read()
        return proc, int(line)
    yield open_window
    for proc in started:
        proc.kill()
        proc.wait()


def test_root_alone_prints_help_with_ten_subcommands(desktop):
    r = run_agent(desktop.env())
    assert r.returncode == 0 and r.stderr == b""
    out = r.stdout.decode()
    assert out.startswith("USAGE: vorlet-agent <subcommand>\n")
    listed = out.split("SUBCOMMANDS:\n")[1].split("\n\n")[0].split()
    assert listed == ["perms", "select-window", "select-screen", "get-app-icon", "get-devices", "record-screen",
                      "screen-capture-background", "get-mobile-devices", "record-device", "interactive"]
    assert out.endswith("\n  See 'vorlet-agent help <subcommand>' for detailed help.\n")
    assert run_agent(desktop.env(), "--help").stdout == r.stdout


@pytest.mark.parametrize("args, stderr", ids=["missing-height-value", "missing-out", "invalid-pid", "unexpected",
                                               "unknown-before-missing"], argvalues=[
    (["record-screen", "-h"],
     "Error: Missing value for '-h <height>'\nUsage: " + RECORD_SCREEN_USAGE +
     "\n  See 'vorlet-agent record-screen --help' for more information.\n"),
    (["record-screen"],
     "Error: Missing expected argument '--out <out>'\nUsage: " + RECORD_SCREEN_USAGE +
     "\n  See 'vorlet-agent record-screen --help' for more information.\n"),
    (["get-app-icon", "abc"],
     "Error: The value 'abc' is invalid for '<pid>'\nUsage: vorlet-agent get-app-icon <pid>\n"
     "  See 'vorlet-agent get-app-icon --help' for more information.\n"),
    (["get-devices", "extra"],
     "Error: Unexpected argument 'extra'\nUsage: vorlet-agent get-devices\n"
     "  See 'vorlet-agent get-devices --help' for more information.\n"),
    (["record-screen", "-o", "/tmp/rec", "--mic", "usb"],
     "Error: Unknown option '--mic'. Did you mean '--microphone'?\nUsage: " + RECORD_SCREEN_USAGE +
     "\n  See 'vorlet-agent record-screen --help' for more information.\n"),
])
def test_parse_errors_go_to_stderr_with_exit_code_64(desktop, args, stderr):
    r = run_agent(desktop.env(), *args)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (64, b"", stderr)


def test_help_when_required_option_missing_and_help_name_present(desktop):
    r = run_agent(desktop.env(), "record-screen", "-o", "/tmp/rec", "-d", "1", "-x", "0", "-y", "0", "-h", "600")
    assert r.returncode == 0 and r.stderr == b""
    page = r.stdout.decode()
    assert page.startswith("USAGE: " + RECORD_SCREEN_USAGE + "\n")
    assert "  -h, --height <height>\n" in page and "  -h, --help              Show help information.\n" in page
    assert run_agent(desktop.env(), "help", "record-screen").stdout == r.stdout


def test_perms_check_on_the_private_display(desktop):
    r = run_agent(desktop.env(), "perms", "check")
    assert (r.returncode, r.stdout, r.stderr) == (0, b'{"capture": true, "a11y": true}\n', b"")


@pytest.mark.parametrize("display", [None, ":987654"])
def test_perms_check_without_a_display(desktop, display):
    env = no_display_env(desktop)
    if display:
        env["DISPLAY"] = display
    r = run_agent(env, "perms", "check")
    assert (r.returncode, r.stdout, r.stderr) == (0, b'{"capture": false, "a11y": false}\n', b"")


@pytest.mark.parametrize("ask", ["request-capture", "request-a11y"])
def test_perms_requests_print_nothing(desktop, ask):
    for env in (desktop.env(), no_display_env(desktop)):
        r = run_agent(env, "perms", ask)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_screen_capture_background_stays_alive_and_silent(desktop):
    proc = subprocess.Popen([AGENT, "screen-capture-background"], env=desktop.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(1.5)
        assert proc.poll() is None
        # Idle means no CPU time to speak of.
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        assert ticks < os.sysconf("SC_CLK_TCK") // 2
    finally:
        proc.terminate()
        out, err = proc.communicate(timeout=10)
    assert (out, err) == (b"", b"")


def png_chunks(data):
    assert data[:8] == PNG_SIGNATURE
    chunks, offset = [], 8
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        chunks.append((kind, data[offset + 8:offset + 8 + length]))
        offset += 12 + length
    assert offset == len(data)
    return chunks


def test_get_app_icon_writes_the_largest_icon_as_png(desktop, windows, tmp_path):
    proc, _ = windows("--color", "#ff0000", "--icon", "16x16,48x40,32x32")
    r = run_agent(desktop.env(), "get-app-icon", str(proc.pid))
    assert r.returncode == 0 and r.stderr == b""
    chunks = png_chunks(r.stdout)
    assert chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b"")
    width, height = struct.unpack(">II", chunks[0][1][:8])
    assert (width, height) == (48, 40)
    icon = tmp_path / "icon.png"
    icon.write_bytes(r.stdout)
    pixels = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(icon), "-f", "rawvideo", "-pix_fmt", "rgba",
                             "-"], capture_output=True, check=True, timeout=30).stdout
    assert pixels == b"\xff\x00\x00\xff" * (48 * 40)


def decode_rgba(png_bytes, path):
    """The PNG decoded by ffmpeg: (width, height, rgba bytes)."""
    path.write_bytes(png_bytes)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", str(path)],
                           capture_output=True, text=True, check=True, timeout=30).stdout.strip()
    width, height = map(int, probe.split(","))
    pixels = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgba",
                             "-"], capture_output=True, check=True, timeout=30).stdout
    assert len(pixels) == width * height * 4
    return width, height, pixels


def wait_for_window_of(desktop, instance, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if desktop.run("xdotool", "search", "--onlyvisible", "--classname", f"^{instance}$",
                       check=False).stdout.strip():
            return
        time.sleep(0.1)
    raise AssertionError(f"no window of {instance}")


# Applications of the older X toolkits give their icon as a WM_HINTS pixmap
# (xclock's a bitmap with a mask, xterm's in colour); a window manager shows
# it. xlogo does not name its pid on its window: the server knows its client.
@pytest.mark.parametrize("app", ["xterm", "xclock", "xlogo"])
def test_get_app_icon_reads_the_wm_hints_icon_pixmap(desktop, tmp_path, app):
    desktop.start_wm("openbox")
    proc = subprocess.Popen([app], env=desktop.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_window_of(desktop, app)
        r = run_agent(desktop.env(), "get-app-icon", str(proc.pid))
    finally:
        proc.kill()
        proc.wait()
    assert r.returncode == 0 and r.stderr == b""
    assert png_chunks(r.stdout)[-1] == (b"IEND", b"")
    width, height, pixels = decode_rgba(r.stdout, tmp_path / "icon.png")
    assert width >= 16 and height >= 16
    alphas = set(pixels[3::4])
    colours = {pixels[i:i + 3] for i in range(0, len(pixels), 4) if pixels[i + 3]}
    if app == "xterm":
        assert len(colours) >= 2  # a picture in colour, not a blank
    else:
        assert colours and alphas == {0, 255}  # ink, and the mask leaves the rest out


def solid_png(path, size, colour):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"color=c={colour}:s={size}x{size},format=rgba",
                    "-frames:v", "1", "-pix_fmt", "rgba", str(path)], check=True, timeout=30)


def icon_theme(base, name, sizes, inherits=None):
    """An icon theme index with one apps directory per size."""
    dirs = [f"{s}x{s}/apps" for s in sizes]
    text = "[Icon Theme]\nName=%s\nDirectories=%s\n" % (name, ",".join(dirs))
    if inherits:
        text += f"Inherits={inherits}\n"
    for s, d in zip(sizes, dirs):
        text += f"\n[{d}]\nSize={s}\nType=Fixed\n"
    (base / name).mkdir(parents=True, exist_ok=True)
    (base / name / "index.theme").write_text(text)


# Without an icon on its windows, the icon the application's desktop entry
# names, from the icon theme: the user's theme first, then hicolor, largest PNG.
@pytest.mark.parametrize("case", ["startup-wm-class", "file-name", "user-theme-first", "user-icon-folder",
                                  "absolute-path", "svg-only", "no-entry"])
def test_get_app_icon_falls_back_to_the_desktop_entry_icon(desktop, windows, tmp_path, case):
    share, config = tmp_path / "share", tmp_path / "config"
    icons = share / "icons"
    icon_theme(icons, "hicolor", [32, 64])
    solid_png(icons / "hicolor/32x32/apps/vorlet-demo.png", 32, "blue")
    solid_png(icons / "hicolor/64x64/apps/vorlet-demo.png", 64, "lime")
    entry = {"Type": "Application", "Name": "Demo", "Exec": "vorlet-demo %U", "Icon": "vorlet-demo"}
    file_name = "org.example.Other.desktop"
    expected = (64, b"\x00\xff\x00\xff")
    if case == "startup-wm-class":
        entry["StartupWMClass"] = "VorletDemo"
    elif case == "file-name":
        file_name = "org.example.VorletDemo.desktop"
    elif case == "user-theme-first":
        entry["StartupWMClass"] = "VorletDemo"
        icon_theme(icons, "VorletTheme", [48], inherits="hicolor")
        solid_png(icons / "VorletTheme/48x48/apps/vorlet-demo.png", 48, "red")
        (config / "gtk-3.0").mkdir(parents=True)
        (config / "gtk-3.0/settings.ini").write_text("[Settings]\ngtk-icon-theme-name=VorletTheme\n")
        expected = (48, b"\xff\x00\x00\xff")
    elif case == "user-icon-folder":
        # ~/.local/share/icons/hicolor has no index.theme of its own; it comes
        # before the system's folders.
        entry["StartupWMClass"] = "VorletDemo"
        solid_png(Path(desktop.env()["HOME"]) / ".local/share/icons/hicolor/64x64/apps/vorlet-demo.png", 64, "red")
        expected = (64, b"\xff\x00\x00\xff")
    elif case == "absolute-path":
        entry["StartupWMClass"] = "VorletDemo"
        entry["Icon"] = str(tmp_path / "elsewhere.png")
        solid_png(tmp_path / "elsewhere.png", 20, "white")
        expected = (20, b"\xff\xff\xff\xff")
    elif case == "svg-only":
        entry["StartupWMClass"] = "VorletDemo"
        entry["Icon"] = "vorlet-vector"
        (icons / "hicolor/64x64/apps/vorlet-vector.svg").write_text("<svg xmlns='http://www.w3.org/2000/svg'/>")
        expected = None
    else:
        expected = None
    if case != "no-entry":
        (share / "applications").mkdir(parents=True)
        (share / "applications" / file_name).write_text(
            "[Desktop Entry]\n" + "".join(f"{k}={v}\n" for k, v in entry.items()))
    proc, _ = windows("--class", "VorletDemo")
    # XDG_DATA_HOME empty: its default, ~/.local/share, under the test's HOME.
    env = desktop.env(XDG_DATA_DIRS=str(share), XDG_CONFIG_HOME=str(config), XDG_DATA_HOME="")
    r = run_agent(env, "get-app-icon", str(proc.pid))
    if expected is None:
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
        return
    assert r.returncode == 0 and r.stderr == b""
    width, height, pixels = decode_rgba(r.stdout, tmp_path / "icon.png")
    assert (width, height) == (expected[0], expected[0])
    assert pixels == expected[1] * (width * height)


def dead_pid():
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


@pytest.mark.parametrize("case", ["out-of-range", "negative-out-of-range", "dead", "no-window", "no-icon",
                                  "stale-window-pid", "no-display"])
def test_get_app_icon_failures_exit_1_with_no_output(desktop, windows, case):
    env = desktop.env()
    if case == "out-of-range":
        pid = 4294967296
    elif case == "negative-out-of-range":
        pid = -2147483649
    elif case == "dead":
        pid = dead_pid()
    elif case == "no-window":
        pid = os.getpid()
    elif case == "no-icon":
        pid = windows()[0].pid
    elif case == "stale-window-pid":
        pid = dead_pid()
        windows("--pid", str(pid), "--icon", "16x16")
    else:
        proc, _ = windows("--icon", "16x16")
        pid = proc.pid
        env = no_display_env(desktop)
    args = ["get-app-icon", str(pid)] if pid >= 0 else ["get-app-icon", "--", str(pid)]
    r = run_agent(env, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
