# shellcheck shell=bash disable=SC2154
# The Apache module's package, libapache2-mod-quorvext, beside the main one (sourced by
# tests/package/check, whose helpers, $deb, $root, $tmp and $version it uses): its files and
# control data, then the unpacked module loaded by Debian's apache2 with the unpacked
# quorvext.load and quorvext.conf (pointed into the temporary roots) on a free loopback port,
# answering a dynamic GET.
apache_deb=$(dirname "$deb")/libapache2-mod-quorvext_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$apache_deb" ]; then
    bad "the Apache module's package $apache_deb is there"
    return 0
fi
echo "$name: checking $apache_deb"
aroot=$tmp/apache-root
mkdir -p "$aroot" "$tmp/apache-control"
dpkg-deb -x "$apache_deb" "$aroot"
dpkg-deb -e "$apache_deb" "$tmp/apache-control"
module=$aroot/usr/lib/apache2/modules/mod_quorvext.so
mods=$aroot/etc/apache2/mods-available
check "mod_quorvext.so is in /usr/lib/apache2/modules and exports quorvext_module" \
    sh -c "nm -D --defined-only '$module' | grep -q ' D quorvext_module\$'"
check "quorvext.load loads /usr/lib/apache2/modules/mod_quorvext.so" \
    grep -qx 'LoadModule quorvext_module /usr/lib/apache2/modules/mod_quorvext.so' "$mods/quorvext.load"
check "quorvext.conf names the main package's extension, a document root and the handler" \
    sh -c "grep -q '^ *QuorvextModule /usr/lib/quorvalen/quorvext.so\$' '$mods/quorvext.conf' &&
           grep -q '^ *QuorvextDocRoot /' '$mods/quorvext.conf' &&
           grep -q '^ *SetHandler quorvext\$' '$mods/quorvext.conf'"
check "both are conffiles" \
    sh -c "grep -qx /etc/apache2/mods-available/quorvext.load '$tmp/apache-control/conffiles' &&
           grep -qx /etc/apache2/mods-available/quorvext.conf '$tmp/apache-control/conffiles'"
apache_depends=$(dpkg-deb --field "$apache_deb" Depends)
check "Depends names Apache's module interface, quorvalen $version and the libraries ($apache_depends)" \
    sh -c "echo '$apache_depends' | grep -q 'apache2-api-[0-9]' &&
           echo '$apache_depends' | grep -qF 'quorvalen (= $version)' &&
           echo '$apache_depends' | grep -q 'libc6 (>=' && echo '$apache_depends' | grep -q 'libstdc++6'"
for s in postinst prerm postrm; do
    check "the Apache package's $s is an executable shell script" \
        sh -c "test -x '$tmp/apache-control/$s' && sh -n '$tmp/apache-control/$s'"
done
check "a remove disables the module first (prerm), a purge forgets it (postrm)" \
    sh -c "grep -q 'apache2_invoke dismod quorvext' '$tmp/apache-control/prerm' &&
           grep -B3 'apache2_invoke dismod quorvext' '$tmp/apache-control/postrm' | grep -q purge"

apache=$(PATH=$PATH:/usr/sbin command -v apache2 || true)
if [ -z "$apache" ] || [ ! -f /usr/lib/apache2/modules/mod_mpm_event.so ]; then
    bad "apache2 is missing (scripts/packages.d/apache.test)"
    return 0
fi
adir=$tmp/apache
adoc=$adir/htdocs
mkdir -p "$adir"
chmod 0755 "$tmp" "$adir"
"$root/usr/bin/quorvkit" init "$adoc" --dirs 1 >"$adir/kit.log" 2>&1 || true
aport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
    echo "ServerRoot \"$adir\""
    echo "ServerName 127.0.0.1"
    echo "Listen 127.0.0.1:$aport"
    echo "PidFile $adir/httpd.pid"
    echo "ErrorLog $adir/error.log"
    echo "DefaultRuntimeDir $adir"
    echo "Mutex file:$adir"
    echo "LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so"
    echo "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so"
    if [ "$(id -u)" -eq 0 ]; then
        echo "User www-data"
        echo "Group www-data"
        chown -R www-data:www-data "$adoc"
    fi
    sed "s#/usr/lib/apache2/modules/#$aroot/usr/lib/apache2/modules/#" "$mods/quorvext.load"
    sed -e "s#/usr/lib/quorvalen/#$root/usr/lib/quorvalen/#" \
        -e "s#^\( *QuorvextDocRoot \).*#\1$adoc#" "$mods/quorvext.conf"
} >"$adir/httpd.conf"
if out=$("$apache" -t -f "$adir/httpd.conf" 2>&1); then
    ok "apache2 -t takes the unpacked quorvext.load and quorvext.conf"
else
    bad "apache2 -t takes the unpacked quorvext.load and quorvext.conf: $out"
fi
# A group of its own: Apache may signal its whole process group when it stops.
setsid "$apache" -f "$adir/httpd.conf" -DFOREGROUND >"$adir/stderr" 2>&1 &
apache_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$aport/" && break
    kill -0 "$apache_pid" 2>/dev/null || break
    sleep 0.1
done
aheaders=$adir/headers
abody=$(curl -sS --max-time 10 -D "$aheaders" \
    "http://127.0.0.1:$aport/quorvext?/file_set/dir00000/class0_0" || true)
check "apache2 with the unpacked module answers GET /quorvext?/file_set/dir00000/class0_0 with the file" \
    sh -c "head -n 1 '$aheaders' | grep -q ' 200' &&
           grep -qF \"\$(head -c 40 '$adoc/file_set/dir00000/class0_0')\" <<EOF
$abody
EOF"
check "the page's SERVER_SOFTWARE is Apache's own" \
    sh -c "grep -q '^<p>SERVER_SOFTWARE = Apache/' <<EOF
$abody
EOF"
kill -TERM "$apache_pid" 2>/dev/null || true
for _ in $(seq 100); do
    kill -0 "$apache_pid" 2>/dev/null || break
    sleep 0.1
done
kill -KILL "$apache_pid" 2>/dev/null || true
wait "$apache_pid" 2>/dev/null || true
check "Apache's error log has no error (the extension loaded in every child)" \
    sh -c "! grep -q ':error\]' '$adir/error.log'"
