"""The web administration interface through the real proxy, with raw HTTP: who may use it, the
login and its cookie, the configuration export, the status pages and what they show of hostile
texts."""
import re
import socket
import xml.etree.ElementTree as ET

import pytest

from conftest import wait_until
from interface_helpers import PASSWORD, USER, ask, exchange, header, interface_proxy
from rules_helpers import EVERY_LOG_CATEGORY

REFERER = "Referer: http://tarvodine/\r\n"
PAGES = {
    "/connections": "Transferring",
    "/stats": "memory resident",
    "/dnscache": "Hostname",
    "/headers": "Unfiltered",
    "/pool": "Connection pool",
    "/log": "Regular expression match",
    "/prefetch": "Add URL to prefetch queue",
    "/urlbl": "Search URL blacklist",
}


def login(proxy):
    """Logs in with the form; the login cookie's value."""
    status, headers, body = ask(proxy, "/connections", "POST",
                                f"username={USER}&password={PASSWORD}".encode(), REFERER)
    assert status == "HTTP/1.1 200 OK"
    cookie = header(headers, "set-cookie")
    assert cookie and cookie.startswith("login="), headers
    assert b"Top Menu" in body
    return cookie.split(";")[0][len("login="):]


def test_shipped_configuration_grants_nobody_the_interface(proxy):
    for path in ("/connections", "/xml", "/"):
        status, _, body = exchange(proxy.port, f"GET http://tarvodine{path} HTTP/1.0\r\n\r\n".encode())
        assert status == "HTTP/1.1 403 Forbidden", path
        assert b"Access denied" in body
    # The interface's style sheet and images are for everybody.
    status, _, body = exchange(proxy.port, b"GET http://tarvodine/template/interface.css HTTP/1.0\r\n\r\n")
    assert status == "HTTP/1.1 200 OK" and b"<style" in body


@pytest.mark.parametrize("form, accepted", [
    (f"username={USER}&password={PASSWORD}", True),
    (f"username={USER}&password={PASSWORD}x", False),
    (f"username={USER}&password={PASSWORD[:-1]}", False),
    (f"username={USER.upper()}&password={PASSWORD}", False),
    ("", False),
])
def test_login_form_accepts_only_the_account(tarvodine, xml_files, form, accepted):
    proxy = interface_proxy(tarvodine, xml_files)
    status, headers, body = ask(proxy, "/dnscache", "POST", form.encode(), REFERER)
    assert status == "HTTP/1.1 200 OK"
    assert (header(headers, "set-cookie") is not None) == accepted
    assert (b"Web interface login" in body) == (not accepted)
    assert (b"Hostname" in body) == accepted


def test_cookie_logs_in_and_is_renewed_on_every_page(tarvodine, xml_files):
    proxy = interface_proxy(tarvodine, xml_files)
    token = login(proxy)
    assert re.fullmatch(r"[./0-9a-zA-Z]+", token) and len(token) % 12 == 0
    for path, shows in PAGES.items():
        status, headers, body = ask(proxy, path, extra=f"Cookie: login={token}\r\n")
        assert status == "HTTP/1.1 200 OK", path
        assert b"Web interface login" not in body, path
        assert shows.encode() in body, path
        assert header(headers, "set-cookie").startswith(f"login={token}"), path
        assert header(headers, "content-length") == str(len(body)), path
    # Without the cookie, or with another, every page asks for the login.
    for cookie in ("", f"Cookie: login={token[:-1]}x\r\n"):
        _, headers, body = ask(proxy, "/log", extra=cookie)
        assert b"Web interface login" in body and b"Regular expression match" not in body
        assert header(headers, "set-cookie") is None


def test_every_menu_link_reaches_a_page(tarvodine, xml_files):
    proxy = interface_proxy(tarvodine, xml_files)
    cookie = f"Cookie: login={login(proxy)}\r\n"
    after_menu = b'<tr><td><br></td></tr>\n<tr><td align="center">\n'
    frame_end = b"</td></tr></table>\n</td></tr></table>\n</body>"

    def content(body):
        """What a page put into the frame, after the menu."""
        return body[body.index(after_menu) + len(after_menu):body.rindex(frame_end)]

    _, _, frame = ask(proxy, "/no-such-page", extra=cookie)
    assert content(frame) == b""
    menu = frame[frame.index(b'<table class="menu"'):]
    links = re.findall(rb'<a href="([^"/]+)">', menu[:menu.index(b"</table>")])
    assert len(links) == 12 and len(set(links)) == len(links), links
    for target in links:
        status, _, body = ask(proxy, "/" + target.decode(), extra=cookie)
        assert status == "HTTP/1.1 200 OK", target
        assert content(body).strip(), target


def test_a_changed_password_invalidates_the_cookie(tarvodine, xml_files, tmp_path):
    proxy = interface_proxy(tarvodine, xml_files)
    token = login(proxy)
    proxy.stop()
    other = interface_proxy(tarvodine, xml_files, interfacepassword="another-one")
    _, _, body = ask(other, "/connections", extra=f"Cookie: login={token}\r\n")
    assert b"Web interface login" in body


def test_xml_exports_the_running_configuration(tarvodine, xml_files):
    proxy = interface_proxy(tarvodine, xml_files)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=60) as sock:
        # HTTP/1.1 asks to keep the connection; the export still ends it to mark its end.
        sock.sendall(b"GET http://tarvodine/xml HTTP/1.1\r\nHost: tarvodine\r\n\r\n")
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    headers = dict((n.lower(), v.strip()) for n, _, v in (line.partition(":") for line in lines[1:]))
    assert headers["content-type"] == "text/xml"
    assert headers["cache-control"] == "no-cache"
    assert "content-length" not in headers
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", headers["last-modified"])
    root = ET.fromstring(body)
    assert root.tag == "tarvodine"
    rule = root.find("access/allow")
    assert rule.findtext("interfaceuser") == USER
    assert rule.findtext("clients") == "127.0.0.1"
    assert root.find("general") is not None


def test_password_never_reaches_the_logs(tarvodine, xml_files):
    proxy = interface_proxy(tarvodine, xml_files)
    login(proxy)
    ask(proxy, "/connections", "POST", f"username={USER}&password={PASSWORD}y".encode(), REFERER)
    token = login(proxy)
    _, _, page = ask(proxy, "/log", extra=f"Cookie: login={token}\r\n")
    wait_until(lambda: "cgi arguments" in proxy.native_log(), what="the debug line of the arguments")
    assert PASSWORD not in proxy.native_log()
    assert PASSWORD.encode() not in page
    assert f"username={USER}&password=*" in proxy.native_log()


def test_hostile_texts_are_shown_as_text(tarvodine, xml_files):
    proxy = interface_proxy(tarvodine, xml_files)
    token = login(proxy)
    hostile = '"><script>alert(1)</script>'
    cookie = f"Cookie: login={token}\r\nX-Evil: {hostile}\r\n"
    # A foreign Referer is logged as it came.
    ask(proxy, "/log", extra=cookie + f"Referer: http://elsewhere/{hostile}\r\n")
    for path in ("/log", "/headers", "/connections", f"/log?pattern={hostile}"):
        _, _, body = ask(proxy, path, extra=cookie + REFERER)
        assert b"<script>alert" not in body, path
    _, _, body = ask(proxy, "/log", extra=cookie)
    assert b"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" in body


def test_origin_form_requests_reach_the_interface(tarvodine, xml_files):
    proxy = interface_proxy(tarvodine, xml_files, access="interface,transparent", interfacepassword="")
    status, headers, _ = exchange(proxy.port, b"GET /tarvodine HTTP/1.0\r\n\r\n")
    assert status == "HTTP/1.1 302 Found" and header(headers, "location") == "tarvodine/"
    status, _, body = exchange(proxy.port, b"GET /tarvodine/dnscache HTTP/1.0\r\n\r\n")
    assert status == "HTTP/1.1 200 OK" and b"Hostname" in body
    status, _, body = exchange(proxy.port, b"GET /pool HTTP/1.0\r\nHost: tarvodine\r\n\r\n")
    assert status == "HTTP/1.1 200 OK" and b"Connection pool" in body


def machine_addresses() -> list:
    """The machine's IPv4 addresses outside the loopback, read from its interfaces."""
    import fcntl
    import struct
    found = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        for _, name in socket.if_nameindex():
            try:
                answer = fcntl.ioctl(probe.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
            except OSError:
                continue
            address = socket.inet_ntoa(answer[20:24])
            if not address.startswith("127."):
                found.append(address)
    return found


@pytest.fixture(params=["127.0.0.1", "0.0.0.0"])
def split_rights(request, tarvodine, xml_files):
    """A proxy listening on the parameter's address whose access rules grant the interface to
    127.0.0.1 (the proxy's own address towards itself) and only proxying to 127.0.0.2, the
    client here; CONNECT may go to any port."""
    config, section = xml_files
    tree = ET.parse(config)
    root = tree.getroot()
    for old in root.findall("access"):
        root.remove(old)
    access = ET.SubElement(root, "access")
    ET.SubElement(access, "order").text = "allow_deny"
    for clients, rights in (("127.0.0.1", "interface"), ("127.0.0.2", "proxy,transparent,hostheader,connect")):
        allow = ET.SubElement(access, "allow")
        fields = {"enabled": "true", "comment": clients, "log": "false", "interfaces": "", "clients": clients,
                  "pam": "false", "username": "", "password": "", "access": rights, "bypass": "",
                  "interfaceuser": "", "interfacepassword": "", "profiles": ""}
        for name, value in fields.items():
            ET.SubElement(allow, name).text = value
    tree.write(config)
    text = config.read_text()
    config.write_text(text.replace("<cportrange>443</cportrange>", "<cportrange>1-65535</cportrange>"))
    from conftest import free_port, wait_port
    port = free_port()
    proxy = tarvodine("-c", config, "-s", section, "-L", f"{request.param}:{port}", "-d", EVERY_LOG_CATEGORY)
    wait_port(port)
    proxy.port = port
    proxy.listening = request.param
    return proxy


def through_proxy_from(proxy, client: str, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=60, source_address=(client, 0)) as sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


def test_a_client_never_reaches_the_interface_through_the_proxy_itself(split_rights):
    """Forwarded to the proxy's own listener, a request would come back from the proxy's own
    address with that address's rights. Whatever names the listener (its address, localhost, the
    machine's name or, for a listener on every address, another address of the machine) and
    whatever the path, it is refused and never forwarded."""
    proxy = split_rights
    # The client is a proxy client of its own: the interface is not for it.
    answer = through_proxy_from(proxy, "127.0.0.2", b"GET http://tarvodine/xml HTTP/1.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 403"), answer[:100]

    hosts = ["127.0.0.1", "localhost", socket.gethostname()]
    if proxy.listening == "0.0.0.0":
        hosts += ["0.0.0.0"] + machine_addresses()
    port = proxy.port
    refusals = 0
    for host in hosts:
        for request in (f"GET http://{host}:{port}/tarvodine/xml HTTP/1.1\r\nConnection: close\r\n\r\n",
                        f"GET http://{host}:{port}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
                        f"GET /x HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n",
                        f"CONNECT {host}:{port} HTTP/1.1\r\n\r\n"):
            answer = through_proxy_from(proxy, "127.0.0.2", request.encode())
            assert answer.startswith(b"HTTP/1.1 404"), (host, request, answer[:300])
            assert b"<tarvodine>" not in answer and b"<access>" not in answer, (host, request)
            refusals += 1
    line = f"Blocked Security Breach: 127.0.0.2 tried to make a request to website on {port}"
    assert proxy.native_log().count(line) == refusals
    # Nothing came back to the proxy from its own address.
    assert "allowed connect from 127.0.0.1" not in proxy.native_log()


@pytest.mark.parametrize("referer, applied", [
    ("http://localhost:{other}/evil.html", False),   # any web server of the machine
    ("http://localhost/evil.html", False),
    ("http://localhost:{port}@evil.example/", False),
    ("http://localhost:{port}/tarvodine/config", True),
    ("http://tarvodine/config", True),
])
def test_forms_count_only_from_the_interfaces_own_pages(tarvodine, xml_files, referer, applied):
    """A logged-in administrator's browser submits whatever form a page it shows holds: only a
    page of the interface host, or of the proxy's own name on the proxy's port, may change the
    configuration."""
    proxy = interface_proxy(tarvodine, xml_files)
    cookie = "Cookie: login=" + login(proxy) + "\r\n"
    other = proxy.port + 1 if proxy.port < 65535 else proxy.port - 1
    form = "section=url-filtering&subsection=deny&action=add&F0=true&F1=csrf&F4=%5C.csrf%24"
    extra = cookie + "Referer: " + referer.format(port=proxy.port, other=other) + "\r\n"
    status, _, _ = ask(proxy, "/config", "POST", form.encode(), extra)
    assert status == "HTTP/1.1 200 OK"
    _, _, exported = ask(proxy, "/xml")
    assert (b"\\.csrf$" in exported) == applied
    if not applied:
        assert "web interface request from invalid referer" in proxy.native_log()


@pytest.mark.parametrize("value", ["%01", "%1B%5B31m", "%FF", "%C3", "line%0Abreak"],
                         ids=["control", "escape", "byte-ff", "cut-utf8", "line-feed"])
def test_editor_refuses_what_the_saved_document_cannot_carry(tarvodine, xml_files, value):
    """A control character would be saved as a reference XML forbids, a byte that is not UTF-8
    raw into a document declared UTF-8: the page says why, and nothing of the form is taken."""
    proxy = interface_proxy(tarvodine, xml_files)
    extra = "Cookie: login=" + login(proxy) + "\r\n" + REFERER
    _, _, before = ask(proxy, "/xml")
    form = f"section=url-filtering&subsection=deny&action=add&F0=true&F1=note{value}&F4=%5C.bad%24"
    status, _, page = ask(proxy, "/config", "POST", form.encode(), extra)
    assert status == "HTTP/1.1 200 OK"
    assert b"<li>Comment must be UTF-8 text without control characters</li>" in page
    _, _, after = ask(proxy, "/xml")
    assert after == before
    # The same form with a sound value is taken.
    ask(proxy, "/config", "POST", form.replace(value, "%C3%A9").encode(), extra)
    _, _, taken = ask(proxy, "/xml")
    assert b"\\.bad$" in taken and "noteé".encode() in taken
