#!/usr/bin/env python3
"""Click on Run -> the phone sees the first request, under Wine, against a blank Win32
program whose one button sends one TCP request (bench/blank_click.cpp), clicked the same way
(xdotool, the same X server and Wine server), rounds of the two interleaved.

A stand-in phone listens on 127.0.0.77:46952 (loopback; another address than the 127.0.0.1
other tests use) and answers every command with code 0; a stand-in editor (blank_window.exe
titled with a script path) gives the Run its script, whose first statement is nLog('first').

Then click on Run -> that line shown in the toolbar's output window, with the real simulator
(tools/phone) on 127.0.0.78:46952 and a fresh toolbar asking it; bench/click_line_probe.exe,
a process of its own, asks the box about every millisecond and says when the line is there.
Its baseline, in the same rounds: the blank click's time plus the bare requests' time, that is
a bare client in this process connecting to the same simulator and writing, on the one
socket, the four requests the toolbar's Run sent to the stand-in (their bodies as recorded,
the log port changed to a bare listener's), from its connect to the simulator's post of the
line arriving at that bare listener (here, on 127.0.0.1). Needs DISPLAY and WINEPREFIX.

    click_bench.py ROUNDS BUILD_WINDOWS_DIR [PHONE]   (PHONE: zorulua-phone, else no line phase)
"""
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ADDRESS = ('127.0.0.77', 46952)
PHONE = ('127.0.0.78', 46952)
WINE = '/usr/lib/wine/wine64'
COMMANDS = ('/check_syntax', '/write_script_file', '/select_script_file', '/launch_script_file')
STAND_IN_REPLY = b'{"code":0,"message":"ok"}'
LISTENER_REPLY = b'ok'  # what the toolbar's log listener answers a post
arrivals = []  # (monotonic seconds, path, body) at the stand-in phone
posts = []  # (monotonic seconds, body) at the bare log listener
shown = []  # monotonic seconds of each "shown" the probe printed
lock = threading.Lock()


def serve(listener, until, record, reply):
    listener.settimeout(0.5)
    while time.monotonic() < until:
        try:
            c, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=connection, args=(c, record, reply), daemon=True).start()


def split_message(buf):
    """The first whole HTTP message in buf as (head, body, what follows), or None."""
    if b'\r\n\r\n' not in buf:
        return None
    head, rest = buf.split(b'\r\n\r\n', 1)
    length = 0
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'content-length:'):
            length = int(line.split(b':')[1])
    if len(rest) < length:
        return None
    return head, rest[:length], rest[length:]


def read_reply(c, buf):
    """One HTTP reply on c: (status, body, what is left of buf)."""
    while True:
        message = split_message(buf)
        if message:
            head, body, rest = message
            return int(head.split(b' ')[1]), body, rest
        data = c.recv(65536)
        if not data:
            raise OSError('closed')
        buf += data


def connection(c, record, reply):
    buf = b''
    c.settimeout(10)
    try:
        while True:
            data = c.recv(65536)
            if not data:
                return
            buf += data
            while (message := split_message(buf)):
                head, request, buf = message
                path = head.split(b' ')[1].decode()
                with lock:
                    record(time.monotonic(), path, request)
                body = reply
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
    except OSError:
        pass


def window(title):
    for _ in range(100):
        try:
            out = subprocess.check_output(['xdotool', 'search', '--onlyvisible', '--name',
                                           '^%s$' % title], stderr=subprocess.DEVNULL).split()
            if out:
                geo = subprocess.check_output(['xdotool', 'getwindowgeometry', '--shell',
                                               out[0]]).decode()
                g = dict(line.split('=') for line in geo.split())
                return int(g['X']), int(g['Y'])
        except subprocess.CalledProcessError:
            pass
        time.sleep(0.2)
    raise SystemExit('no window "%s"' % title)


def press(x, y, events):
    """Moves the pointer to (x, y), lets it settle and clicks; the click's time and how many
    of events had come before it."""
    subprocess.call(['xdotool', 'mousemove', str(x), str(y)])
    time.sleep(0.3)
    with lock:
        seen = len(events)
    start = time.monotonic()
    subprocess.call(['xdotool', 'click', '1'])
    return start, seen


def click_ms(x, y, paths):
    """Clicks at (x, y); ms until a request for one of paths arrives, None after 3 s."""
    start, seen = press(x, y, arrivals)
    while time.monotonic() - start < 3:
        with lock:
            for t, path, _ in arrivals[seen:]:
                if path in paths:
                    return (t - start) * 1000
        time.sleep(0.0005)
    return None


def median(v):
    s = sorted(v)
    return s[len(s) // 2]


def stand_in_record(t, path, body):
    arrivals.append((t, path, body))


def listener_record(t, path, body):
    posts.append((t, body))


def open_listener(address, until, record, reply):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(address)
    listener.listen(16)
    threading.Thread(target=serve, args=(listener, until, record, reply), daemon=True).start()
    return listener


def with_log_port(body, port):
    """The Run's body with the log port its script posts to changed to port (in the nLog
    prelude and wherever the wrapper names that address and port again; in the body as it is
    and inside the Base64 of an uploaded script); (body, whether one was changed)."""
    def swap(b):
        found = re.search(rb"'127\.0\.0\.1',(\d+)\)end\) sys\.msleep", b)
        if not found:
            return b, 0
        return b.replace(b"'127.0.0.1',%s" % found.group(1), b"'127.0.0.1',%d" % port), 1
    body, n = swap(body)
    try:
        member = json.loads(body)
    except ValueError:
        return body, n > 0
    if isinstance(member, dict) and isinstance(member.get('data'), str):
        script, m = swap(base64.b64decode(member['data']))
        member['data'] = base64.b64encode(script).decode()
        body, n = json.dumps(member, separators=(',', ':')).encode(), n + m
    return body, n > 0


def bare_ms(requests):
    """The bare requests: connect to the simulator, the Run's requests on that one socket, each
    reply read; ms until the simulator's post with the line reaches the bare listener, None
    after 5 s."""
    with lock:
        seen = len(posts)
    start = time.monotonic()
    c = socket.create_connection(PHONE)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b''
    try:
        for path, body in requests:
            c.sendall(b'POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: %d\r\n\r\n'
                      % (path.encode(), PHONE[0].encode(), PHONE[1], len(body)) + body)
            status, _, buf = read_reply(c, buf)
            if status != 200:
                return None
        while time.monotonic() - start < 5:
            with lock:
                for t, body in posts[seen:]:
                    if b'first' in body:
                        return (t - start) * 1000
            time.sleep(0.0005)
        return None
    finally:
        c.close()


def line_ms(x, y):
    """Clicks Run at (x, y); ms until the probe says the box shows one more line, None after
    5 s."""
    start, seen = press(x, y, shown)
    while time.monotonic() - start < 5:
        with lock:
            if len(shown) > seen:
                return (shown[seen] - start) * 1000
        time.sleep(0.0005)
    return None


def read_probe(probe, ready):
    for line in probe.stdout:
        t = time.monotonic()
        if line.startswith(b'probing'):
            ready.set()
        elif line.startswith(b'shown'):
            with lock:
                shown.append(t)
        else:
            sys.stderr.write('probe: %s' % line.decode(errors='replace'))


def median(v):
    s = sorted(v)
    return s[len(s) // 2]


def in_namespace():
    """Runs this bench again inside a namespace of its own (see above); its exit status."""
    ns = 'zclick%d' % os.getpid()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    prefix = tempfile.mkdtemp(prefix='zorulua-click-prefix.')
    run = lambda *args, **kw: subprocess.call(['ip', 'netns', 'exec', ns] + list(args), **kw)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all', ZORULUA_CLICK_NS=ns)
    subprocess.check_call(['ip', 'netns', 'add', ns])
    try:
        subprocess.check_call(['ip', '-n', ns, 'link', 'set', 'lo', 'up'])
        run('bash', os.path.join(root, 'scripts/wine-prefix.sh'), prefix, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run('/usr/lib/wine/wineserver', '-p', env=env)
        sys.stdout.flush()
        return run(sys.executable, os.path.abspath(__file__), *sys.argv[1:], env=env)
    finally:
        subprocess.call(['/usr/lib/wine/wineserver', '-k'], env=env, stderr=subprocess.DEVNULL)
        subprocess.call(['ip', 'netns', 'del', ns])
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    if len(sys.argv) > 3 and not os.environ.get('ZORULUA_CLICK_NS'):
        raise SystemExit(in_namespace())
    rounds = int(sys.argv[1])
    build = sys.argv[2]
    phone_exe = sys.argv[3] if len(sys.argv) > 3 else ''
    until = time.monotonic() + 60 + rounds * 16
    listener = open_listener(ADDRESS, until, stand_in_record, STAND_IN_REPLY)
    tmp = tempfile.mkdtemp(prefix='zorulua-click.')
    procs = []
    try:
        for exe in ('win/zorulua.exe', 'bench/blank_window.exe', 'bench/blank_click.exe',
                    'bench/click_line_probe.exe'):
            shutil.copy(os.path.join(build, exe), tmp)
        win_tmp = 'Z:' + tmp.replace('/', '\\')
        with open(os.path.join(tmp, 'x.lua'), 'w') as f:
            f.write("nLog('first')\nlocal x = 1\n")
        settings = lambda device: ('[设置]\r\n编辑器=\r\n脚本=\r\n设备=%s\r\n脚本目录=%s\r\n'
                                   '编辑器名称=Sublime Text\r\n' % (device, win_tmp))
        with open(os.path.join(tmp, '脚本编辑工具条.ini'), 'wb') as f:
            f.write(settings(ADDRESS[0]).encode('gbk'))
        env = dict(os.environ, WINEDEBUG='-all')
        editor_title = win_tmp + '\\x.lua - Sublime Text'

        def start(*args, **kw):
            procs.append(subprocess.Popen([WINE] + list(args), cwd=tmp, env=env, **kw))
            return procs[-1]
        start('blank_window.exe', 'title=' + editor_title)
        time.sleep(1.5)  # the stand-in editor
        start('blank_click.exe', ADDRESS[0], str(ADDRESS[1]))
        bx, by = window('blank click')
        toolbar = start('zorulua.exe')
        tx, ty = window('脚本编辑工具栏')
        time.sleep(1)
        commands = set(COMMANDS)
        # A first Run creates the output window; it is not counted.
        click_ms(tx + 42, ty + 28, commands)
        time.sleep(1.5)
        blank, run, ratios, sent = [], [], [], []
        for _ in range(rounds):
            b = click_ms(bx + 42, by + 28, {'/click'})
            time.sleep(0.3)
            with lock:
                seen = len(arrivals)
            t = click_ms(tx + 42, ty + 28, commands)
            time.sleep(1.2)  # the Run ends (the phone says it is not running)
            if b is None or t is None:
                print('a click brought no request (blank %s, toolbar %s)' % (b, t))
                continue
            blank.append(b)
            run.append(t)
            ratios.append(t / b)
            with lock:
                sent = [(path, body) for _, path, body in arrivals[seen:] if path in commands]
        if not ratios:
            raise SystemExit('no round completed')
        print('click -> first request at the phone, %d rounds (output window already open):'
              % len(ratios))
        for name, v in (('blank_click.exe', blank), ('zorulua.exe, Run', run)):
            print('  %-18s min %6.1f  median %6.1f  max %6.1f ms' % (name, min(v), median(v), max(v)))
        print('  ratio toolbar / blank click: median %.2fx, rounds %.2f-%.2f (target <= 1.5x)'
              % (median(run) / median(blank), min(ratios), max(ratios)))
        if not phone_exe:
            return
        sys.stdout.flush()

        # Click -> the line: the real simulator and a fresh toolbar asking it.
        if [path for path, _ in sent] != list(COMMANDS):
            raise SystemExit('the Run sent %s' % [path for path, _ in sent])
        bare_listener = open_listener(('127.0.0.1', 0), until, listener_record, LISTENER_REPLY)
        requests = []
        for path, body in sent:
            body, changed = with_log_port(body, bare_listener.getsockname()[1])
            if path == '/write_script_file' and not changed:
                raise SystemExit('no log port found in the uploaded script')
            requests.append((path, body))
        os.makedirs(os.path.join(tmp, 'phone'))
        phone_log = open(os.path.join(tmp, 'phone.log'), 'wb')
        procs.append(subprocess.Popen([phone_exe, '--bind', PHONE[0], '--port', str(PHONE[1]),
                                       '--no-discovery', '--script-dir',
                                       os.path.join(tmp, 'phone')],
                                      stdout=phone_log, stderr=subprocess.STDOUT))
        toolbar.kill()
        toolbar.wait()
        time.sleep(1)
        with open(os.path.join(tmp, '脚本编辑工具条.ini'), 'wb') as f:
            f.write(settings(PHONE[0]).encode('gbk'))
        start('zorulua.exe')
        tx, ty = window('脚本编辑工具栏')
        time.sleep(1)
        click_ms(tx + 42, ty + 28, commands)  # the output window opens with its line
        probe = start('click_line_probe.exe', 'first', str(int(until - time.monotonic())),
                      stdout=subprocess.PIPE)
        ready = threading.Event()
        threading.Thread(target=read_probe, args=(probe, ready), daemon=True).start()
        if not ready.wait(30):
            raise SystemExit('the probe found no output window')
        time.sleep(1.5)
        base, line, ratios = [], [], []
        print('click -> the line "first" shown in the output window, simulator on %s:' % PHONE[0])
        for r in range(rounds):
            b = click_ms(bx + 42, by + 28, {'/click'})
            time.sleep(0.3)
            q = bare_ms(requests)
            time.sleep(0.5)  # the script ends
            t = line_ms(tx + 42, ty + 28)
            time.sleep(1.5)  # the Run ends
            if b is None or q is None or t is None:
                print('  round %d: no figure (blank %s, bare %s, toolbar %s)' % (r + 1, b, q, t))
                continue
            base.append(b + q)
            line.append(t)
            ratios.append(t / (b + q))
            print('  round %d: blank click %5.1f + bare requests %5.1f = %6.1f ms; toolbar %6.1f ms;'
                  ' %.2fx' % (r + 1, b, q, b + q, t, t / (b + q)))
        if not ratios:
            with open(os.path.join(tmp, 'phone.log'), 'rb') as f:
                sys.stdout.write(f.read()[-3000:].decode(errors='replace'))
            raise SystemExit('no line round completed')
        print('  baseline: min %6.1f  median %6.1f  max %6.1f ms' % (min(base), median(base), max(base)))
        print('  toolbar:  min %6.1f  median %6.1f  max %6.1f ms' % (min(line), median(line), max(line)))
        print('  ratio toolbar / (blank click + bare requests): median of rounds %.2fx, rounds'
              ' %.2f-%.2f (target <= 1.5x)' % (median(ratios), min(ratios), max(ratios)))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        listener.close()
        shutil.rmtree(tmp, ignore_errors=True)


main()
