#!/usr/bin/env python3
"""Click on Run -> the phone sees the first request, under Wine, against a blank Win32
program whose one button sends one TCP request (bench/blank_click.cpp), clicked the same way
(xdotool, the same X server and Wine server), rounds of the two interleaved.

A stand-in phone listens on 127.0.0.77:46952 (loopback; another address than the 127.0.0.1
other tests use) and answers every command with code 0; a stand-in editor (blank_window.exe
titled with a script path) gives the Run its script. Needs DISPLAY and WINEPREFIX.

    click_bench.py ROUNDS BUILD_WINDOWS_DIR
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ADDRESS = ('127.0.0.77', 46952)
WINE = '/usr/lib/wine/wine64'
arrivals = []  # (monotonic seconds, path)
lock = threading.Lock()


def serve(listener, until):
    listener.settimeout(0.5)
    while time.monotonic() < until:
        try:
            c, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=connection, args=(c,), daemon=True).start()


def connection(c):
    buf = b''
    c.settimeout(10)
    try:
        while True:
            data = c.recv(65536)
            if not data:
                return
            buf += data
            while b'\r\n\r\n' in buf:
                head, rest = buf.split(b'\r\n\r\n', 1)
                length = 0
                for line in head.split(b'\r\n'):
                    if line.lower().startswith(b'content-length:'):
                        length = int(line.split(b':')[1])
                if len(rest) < length:
                    break
                buf = rest[length:]
                path = head.split(b' ')[1].decode()
                with lock:
                    arrivals.append((time.monotonic(), path))
                body = b'{"code":0,"message":"ok"}'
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


def click_ms(x, y, paths):
    """Clicks at (x, y); ms until a request for one of paths arrives, None after 3 s."""
    subprocess.call(['xdotool', 'mousemove', str(x), str(y)])
    time.sleep(0.3)
    with lock:
        seen = len(arrivals)
    start = time.monotonic()
    subprocess.call(['xdotool', 'click', '1'])
    while time.monotonic() - start < 3:
        with lock:
            for t, path in arrivals[seen:]:
                if path in paths:
                    return (t - start) * 1000
        time.sleep(0.0005)
    return None


def median(v):
    s = sorted(v)
    return s[len(s) // 2]


def main():
    rounds = int(sys.argv[1])
    build = sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(ADDRESS)
    listener.listen(16)
    threading.Thread(target=serve, args=(listener, time.monotonic() + 30 + rounds * 8),
                     daemon=True).start()
    tmp = tempfile.mkdtemp(prefix='zorulua-click.')
    procs = []
    try:
        for exe in ('win/zorulua.exe', 'bench/blank_window.exe', 'bench/blank_click.exe'):
            shutil.copy(os.path.join(build, exe), tmp)
        win_tmp = 'Z:' + tmp.replace('/', '\\')
        with open(os.path.join(tmp, 'x.lua'), 'w') as f:
            f.write('local x = 1\n')
        settings = ('[设置]\r\n编辑器=\r\n脚本=\r\n设备=%s\r\n脚本目录=%s\r\n编辑器名称=Sublime Text\r\n'
                    % (ADDRESS[0], win_tmp))
        with open(os.path.join(tmp, '脚本编辑工具条.ini'), 'wb') as f:
            f.write(settings.encode('gbk'))
        env = dict(os.environ, WINEDEBUG='-all')
        editor_title = win_tmp + '\\x.lua - Sublime Text'
        start = lambda *args: procs.append(subprocess.Popen([WINE] + list(args), cwd=tmp, env=env))
        start('blank_window.exe', 'title=' + editor_title)
        time.sleep(1.5)  # the stand-in editor
        start('blank_click.exe', ADDRESS[0], str(ADDRESS[1]))
        bx, by = window('blank click')
        start('zorulua.exe')
        tx, ty = window('脚本编辑工具栏')
        time.sleep(1)
        commands = {'/check_syntax', '/write_script_file', '/select_script_file',
                    '/launch_script_file'}
        # A first Run creates the output window; it is not counted.
        click_ms(tx + 42, ty + 28, commands)
        time.sleep(1.5)
        blank, toolbar, ratios = [], [], []
        for _ in range(rounds):
            b = click_ms(bx + 42, by + 28, {'/click'})
            time.sleep(0.3)
            t = click_ms(tx + 42, ty + 28, commands)
            time.sleep(1.2)  # the Run ends (the phone says it is not running)
            if b is None or t is None:
                print('a click brought no request (blank %s, toolbar %s)' % (b, t))
                continue
            blank.append(b)
            toolbar.append(t)
            ratios.append(t / b)
        if not ratios:
            raise SystemExit('no round completed')
        print('click -> first request at the phone, %d rounds (output window already open):'
              % len(ratios))
        for name, v in (('blank_click.exe', blank), ('zorulua.exe, Run', toolbar)):
            print('  %-18s min %6.1f  median %6.1f  max %6.1f ms' % (name, min(v), median(v), max(v)))
        print('  ratio toolbar / blank click: median %.2fx, rounds %.2f-%.2f (target <= 1.5x)'
              % (median(toolbar) / median(blank), min(ratios), max(ratios)))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        listener.close()
        shutil.rmtree(tmp, ignore_errors=True)


main()
