"""Prefetching end to end: a page served through the proxy from nginx makes the workers fetch its
linked objects (HTTP from nginx, FTP from vsftpd) into the cache, and the client's later
requests for them are hits. The origins' logs show what the workers asked for and how they
introduced themselves. One worker takes the queue in order, so a link that was never fetched by
the time a later one was is one that was never queued."""
import glob
import re
import shutil
from urllib.parse import quote

import pytest

from cache_clock import HOLDOFF, Clock
from conftest import free_port, section_set, start_peer, stop_peer, wait_until
from counting_origin import proxy_get
from interface_helpers import PASSWORD, USER, ask, header, interface_proxy
from rules_helpers import element, origin_with_pages, proxy_with

USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"

CACHE_GLOBALS = {"enabled": "true", "violations": "false", "memorysize": "64M", "memoryextra": "4M",
                 "minsize": "0", "maxsize": "16M", "prefetchwindow": "60", "icpport": "0", "icptimeout": "1000",
                 "storeselect": "0", "journalthreshold": "0", "cleaninterval": "0"}
REFRESH_DAY = {"enabled": "true", "comment": "", "profiles": "", "cache": "true", "minage": "0",
               "maxage": "86400", "validate": "86400", "lmfactor": "100"}
FTP_VALUES = {"passive": "true", "timeout": "10", "user": "anonymous", "password": "tarvodine@",
              "sortorder": "0", "sortfield": "1"}


def rule(tag, attribute, maxsize="0", maxdepth="0", pattern=""):
    return ("rule", {"enabled": "true", "comment": "", "profiles": "", "tag": tag, "attribute": attribute,
                     "pattern": pattern, "maxsize": maxsize, "maxdepth": maxdepth})


def prefetch_element(*rules, threads=1, queuesize=100, hostlimit=0):
    return element("prefetch", {"enabled": "true", "threads": threads, "queuesize": queuesize,
                                "hostlimit": hostlimit}, *rules)


def start(tarvodine, xml_files, tmp_path, prefetch):
    """The proxy with a memory cache, the prefetch section given and FTP in passive mode, on a
    clock moved past the cache's start-up hold-off."""
    clock = Clock(tmp_path)
    cache = element("cache", CACHE_GLOBALS, ("refresh", REFRESH_DAY))
    proxy = proxy_with(tarvodine, xml_files, cache, prefetch, element("ftp", FTP_VALUES), wrapper=clock.wrapper())
    clock.advance(HOLDOFF)
    return proxy


def requests_for(origin, path):
    """The origin's access-log lines of GET requests for path."""
    return [line for line in origin.access_log().splitlines() if f'"GET {path} HTTP/' in line]


@pytest.fixture
def vsftpd(tmp_path):
    if shutil.which("vsftpd") is None:
        pytest.skip("vsftpd is not installed (scripts/setup.sh installs it)")
    if not glob.glob("/usr/lib/*/libpam_wrapper.so"):
        pytest.skip("libpam-wrapper is not installed")
    directory = tmp_path / "vsftpd"
    port = free_port()
    pid = start_peer("start-vsftpd.sh", directory, port)
    yield port, directory
    stop_peer(pid, 10)


def retrieved(directory, path):
    log = directory / "vsftpd.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    return len(re.findall(rf'FTP command: Client "[^"]*", "RETR {re.escape(path)}"', text))


def test_linked_objects_are_fetched_ahead_and_later_served_as_hits(tarvodine, xml_files, tmp_path, vsftpd):
    ftp_port, ftp_dir = vsftpd
    pages = {"/img/a.png": b"A" * 700, "/img/b.png": b"B" * 800, "/img/c.png": b"C" * 900,
             "/img/hidden.png": b"H", "/js/app.js": b"var x = 1;\n", "/js/notes.txt": b"not a script\n",
             "/dir/sub.html": b'<html><body><img src="deep.png"><embed src="deeper.png"></body></html>\n',
             "/dir/deep.png": b"D", "/dir/deeper.png": b"E" * 100}
    origin = origin_with_pages(tmp_path / "origin", pages)
    try:
        port = origin.port
        page = (f'<html><head><SCRIPT src="/js/notes.txt" SRC="/js/app.js"></script></head><body>\n'
                f'<!-- <img src="img/hidden.png"> -->\n'
                f'<iframe src="dir/sub.html"></iframe>\n'
                f'<img src="img/a.png" alt="a"><IMG SRC="//localhost:{port}/img/b.png">\n'
                f'<img src="ftp://127.0.0.1:{ftp_port}/pub/hello.txt">\n'
                f'<img src="http://127.0.0.1:{port}/img/c.png"></body></html>\n').encode()
        (origin.dir / "www" / "index.html").write_bytes(page)
        proxy = start(tarvodine, xml_files, tmp_path, prefetch_element(
            rule("img", "src", maxdepth="1"), rule("embed", "src", maxdepth="2"),
            rule("script", "src", pattern=r"\.js$"), rule("iframe", "src")))

        answer = proxy_get(proxy, origin.url("/index.html"), f"127.0.0.1:{port}")
        assert answer.status == 200 and answer.body == page

        # c.png is the client page's last link; deeper.png, from the page fetched at depth 1, is
        # queued once that page is fetched, which happens before c.png.
        wait_until(lambda: requests_for(origin, "/img/c.png") and requests_for(origin, "/dir/deeper.png"), 60,
                   "the linked objects fetched")
        objects = {path: f"http://127.0.0.1:{port}{path}" for path in
                   ("/js/app.js", "/dir/sub.html", "/img/a.png", "/img/c.png", "/dir/deeper.png")}
        # The network-path link names its own host.
        objects["/img/b.png"] = f"http://localhost:{port}/img/b.png"
        for path, url in objects.items():
            lines = requests_for(origin, path)
            assert len(lines) == 1, path
            # The prefetcher names the object itself as its Referer.
            assert lines[0].endswith(f'"{url}" "{USER_AGENT}"'), lines[0]
        # Never: the commented-out link, the script link the pattern refuses, and the image of
        # the depth-1 page, beyond its rule's depth.
        for path in ("/img/hidden.png", "/js/notes.txt", "/dir/deep.png"):
            assert requests_for(origin, path) == [], path
        assert retrieved(ftp_dir, "/pub/hello.txt") == 1

        # The client's own requests are hits; the origins see nothing more.
        for path, url in objects.items():
            hit = proxy_get(proxy, url, url.split("/")[2])
            assert hit.status == 200 and hit.body == (origin.dir / "www" / path.lstrip("/")).read_bytes()
            assert "HIT" in hit.headers["x-cache"], path
            assert len(requests_for(origin, path)) == 1, path
        ftp_url = f"ftp://127.0.0.1:{ftp_port}/pub/hello.txt"
        hit = proxy_get(proxy, ftp_url, f"127.0.0.1:{ftp_port}")
        assert hit.status == 200 and hit.body == b"hello over ftp\n"
        assert "HIT" in hit.headers["x-cache"]
        assert retrieved(ftp_dir, "/pub/hello.txt") == 1

        # The page again: its links are all cached now, so nothing is queued.
        proxy_get(proxy, origin.url("/index.html"), f"127.0.0.1:{port}")
        wait_until(lambda: "prefetch: url already cached" in proxy.native_log(), 30, "the cached links refused")
    finally:
        origin.stop()


def test_a_fetch_cut_by_its_size_allowance_is_not_kept(tarvodine, xml_files, tmp_path):
    # Sent chunked, so that only the transfer itself finds it too large.
    body = b"<html><body>" + b"x" * 64 * 1024 + b"</body></html>\n"
    origin = origin_with_pages(tmp_path / "origin", {"/chunked/big.html": body, "/img/last.png": b"L"})
    try:
        page = b'<html><body><object data="/chunked/big.html"></object><img src="/img/last.png"></body></html>\n'
        (origin.dir / "www" / "index.html").write_bytes(page)
        proxy = start(tarvodine, xml_files, tmp_path,
                      prefetch_element(rule("object", "data", maxsize="1000"), rule("img", "src")))
        host = f"127.0.0.1:{origin.port}"
        assert proxy_get(proxy, origin.url("/index.html"), host).status == 200
        # The worker starts the next fetch only once it has finished with the cut one.
        wait_until(lambda: requests_for(origin, "/img/last.png"), 60, "both prefetches")
        assert len(requests_for(origin, "/chunked/big.html")) == 1

        answer = proxy_get(proxy, origin.url("/chunked/big.html"), host)
        assert answer.status == 200 and answer.body == body
        assert "MISS" in answer.headers["x-cache"]
        assert len(requests_for(origin, "/chunked/big.html")) == 2
    finally:
        origin.stop()


def test_the_queue_size_and_the_host_limit_refuse_links(tarvodine, xml_files, tmp_path):
    # Without workers the queue only fills: what it holds and refuses is the limits' doing alone.
    origin = origin_with_pages(tmp_path / "origin", {})
    try:
        port = origin.port
        links = [f"/img/{n}.png" for n in range(1, 4)] + [f"//localhost:{port}/img/4.png",
                                                            f"//localhost:{port}/img/5.png"]
        page = ("<html><body>" + "".join(f'<img src="{link}">' for link in links) + "</body></html>").encode()
        (origin.dir / "www" / "index.html").write_bytes(page)
        proxy = start(tarvodine, xml_files, tmp_path,
                      prefetch_element(rule("img", "src"), threads=0, queuesize=3, hostlimit=2))
        assert proxy_get(proxy, origin.url("/index.html"), f"127.0.0.1:{port}").status == 200
        host_refusal = ("prefetch: max hostlimit: 2 cannot add this request into prefetch queue, "
                        "consider increasing the hostlimit")
        size_refusal = ("prefetch: max quesize: 3 cannot add this request into prefetch queue, "
                        "consider increasing the queuesize")
        wait_until(lambda: size_refusal in proxy.native_log(), 30, "the full queue refusing")
        log = proxy.native_log()
        # 1 and 2 queued, 3 refused for its host, 4 queued for the other host, 5 finds it full.
        assert log.count(host_refusal) == 1 and log.count(size_refusal) == 1
        assert log.count("url added to queue") == 3
        assert all(not requests_for(origin, f"/img/{n}.png") for n in range(1, 6))
    finally:
        origin.stop()


def test_the_html_tree_of_a_prefetched_page_lists_each_node_once(tarvodine, xml_files, tmp_path):
    origin = origin_with_pages(tmp_path / "origin", {"/img/a.png": b"A"})
    try:
        (origin.dir / "www" / "index.html").write_bytes(b'<html><body><img src="img/a.png">end</body></html>\n')
        proxy = start(tarvodine, xml_files, tmp_path, prefetch_element(rule("img", "src")))
        host = f"xx--htmltree.127.0.0.1:{origin.port}"
        expected = ["html ", "body ", 'img src="img/a.png" ', '"end"']
        # From the origin, with the prefetcher's stream already fed on the way in, and then from
        # the cache, where the stream has yet to see the body.
        for source in ("MISS", "HIT"):
            got = proxy_get(proxy, f"http://{host}/index.html", host)
            assert got.status == 200
            shown = re.findall(r'<td width="\d+"></td><td>(.*?)</td>', got.body.decode())
            assert shown == expected, source
            wait_until(lambda: requests_for(origin, "/img/a.png"), 30, "the image prefetched")
        assert len(requests_for(origin, "/index.html")) == 1
        assert len(requests_for(origin, "/img/a.png")) == 1
    finally:
        origin.stop()


def test_the_prefetch_command_queues_the_url_with_the_clients_lines(tarvodine, xml_files, tmp_path):
    origin = origin_with_pages(tmp_path / "origin", {"/img/asked.png": b"Q" * 300})
    try:
        proxy = start(tarvodine, xml_files, tmp_path, prefetch_element())
        host = f"xx--prefetch.127.0.0.1:{origin.port}"
        answer = proxy_get(proxy, f"http://{host}/img/asked.png", host, headers={"User-Agent": "Probe/1"})
        assert answer.status == 404
        wait_until(lambda: requests_for(origin, "/img/asked.png"), 30, "the asked URL prefetched")
        assert requests_for(origin, "/img/asked.png")[0].endswith('"Probe/1"')
        hit = proxy_get(proxy, origin.url("/img/asked.png"), f"127.0.0.1:{origin.port}")
        assert hit.body == b"Q" * 300 and "HIT" in hit.headers["x-cache"]
        assert len(requests_for(origin, "/img/asked.png")) == 1
    finally:
        origin.stop()


def test_the_interface_page_queues_and_lists_urls(tarvodine, xml_files):
    config, _ = xml_files
    config.write_text(section_set(config.read_text(), prefetch_element(threads=0)))
    proxy = interface_proxy(tarvodine, xml_files)
    # The interface takes forms only from its own pages.
    referer = "Referer: http://tarvodine/\r\n"
    status, headers, _ = ask(proxy, "/connections", "POST", f"username={USER}&password={PASSWORD}".encode(), referer)
    cookie = referer + "Cookie: " + header(headers, "set-cookie").split(";")[0] + "\r\n"
    for url in ("http://one.example/a?x=<b>", "http://two.example/b", "http://one.example/a?x=<b>", "no url"):
        status, _, body = ask(proxy, "/prefetch", "POST", b"queue=" + quote(url).encode(), cookie)
        assert status == "HTTP/1.1 200 OK"
    rows = re.findall(r'<tr class="list(?:even|odd)"><td>(.*?)</td></tr>', body.decode())
    # Head first, the repeat and the text that is no URL left out, the client's text escaped.
    assert rows == ["http://one.example:80/a?x=&lt;b&gt;", "http://two.example:80/b"]


def test_a_pooled_ftp_login_serves_only_fetches_of_its_own_user(tarvodine, xml_files, tmp_path, vsftpd):
    ftp_port, ftp_dir = vsftpd
    origin = origin_with_pages(tmp_path / "origin", {})
    try:
        page = (f'<img src="ftp://alice:secret@127.0.0.1:{ftp_port}/pub/hello.txt">'
                f'<img src="ftp://127.0.0.1:{ftp_port}/pub/1mb.bin">').encode()
        (origin.dir / "www" / "index.html").write_bytes(page)
        proxy = start(tarvodine, xml_files, tmp_path, prefetch_element(rule("img", "src")))
        assert proxy_get(proxy, origin.url("/index.html"), f"127.0.0.1:{origin.port}").status == 200
        wait_until(lambda: retrieved(ftp_dir, "/pub/1mb.bin") == 1, 60, "both files fetched")
        log = (ftp_dir / "vsftpd.log").read_text(errors="replace")
        commands = re.findall(r'FTP command: Client "[^"]*", "([^"]*)"', log)
        # alice's connection went back to the pool; the anonymous fetch logged in on its own.
        assert commands.index("USER alice") < commands.index("RETR /pub/hello.txt") < \
            commands.index("USER anonymous") < commands.index("RETR /pub/1mb.bin")
    finally:
        origin.stop()
