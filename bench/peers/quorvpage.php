<?php
// The benchmark's plain dynamic GET written as one PHP page, a peer for the module behind the
// same web server: the page head with the four request values, the bytes of the file that the
// query string names below the document root, and the closing trailer, sent with Content-Type
// and the exact Content-Length. Cookies, POST and the commands are not part of it.
//
// The document root comes from the QUORV_DOCROOT parameter (or environment variable), as the
// module takes it; "/htdocs" when absent.

const PAGE_SIZE = 1310720;
const TRAILER = "\n</pre>\n</body></html>\n";
const PATH_SIZE = 256;
// What the module keeps free behind a file: the trailer with its NUL, the NUL behind the file
// and the longest text that may follow the file.
const AFTER_FILE = 24 + 1 + 512;

function value(string $name): string
{
    $v = $_SERVER[$name] ?? getenv($name);
    return $v === false || $v === null ? '' : (string)$v;
}

// A path built from request text may not climb out of the root: no ".." segment, and the text
// after the root starts with "/".
function below_root(string $path, string $root): bool
{
    if (strncmp($path, $root, strlen($root)) !== 0)
        return false;
    $rest = substr($path, strlen($root));
    if ($rest === '' || ($rest[0] !== '/' && substr($root, -1) !== '/'))
        return false;
    return !in_array('..', explode('/', $path), true);
}

// The system's text for the failure of the last file call, as the module prints strerror().
function last_error_text(): string
{
    $e = error_get_last();
    if ($e === null)
        return 'Unknown error';
    $pos = strrpos($e['message'], ': ');
    return $pos === false ? $e['message'] : substr($e['message'], $pos + 2);
}

$root = value('QUORV_DOCROOT');
if ($root === '' || $root[0] !== '/' || strlen($root) > 200)
    $root = '/htdocs';
$query = value('QUERY_STRING');

$page = sprintf("<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n"
    . "<p>SERVER_SOFTWARE = %s\n<p>REMOTE_ADDR = %s\n<p>SCRIPT_NAME = %s\n<p>QUERY_STRING = %s\n"
    . "<pre>\n", value('SERVER_SOFTWARE'), value('REMOTE_ADDR'), value('SCRIPT_NAME'), $query);

if ($query === '') {
    $page .= "No query string was set\n";
} else {
    $path = substr($root . $query, 0, PATH_SIZE - 1);
    $room = PAGE_SIZE - strlen($page) - AFTER_FILE;
    if (!below_root($path, $root)) {
        $page .= sprintf("Error opening file '%s': %s", $path, 'Permission denied');
    } elseif (($f = @fopen($path, 'rb')) === false) {
        $page .= sprintf("Error opening file '%s': %s", $path, last_error_text());
    } else {
        $st = fstat($f);
        if ($st !== false && $st['size'] > $room) {
            $page .= sprintf("File %s is too long for buffer\n", $path);
        } elseif ($st !== false && $st['size'] > 0) {
            $bytes = @fread($f, $room);
            if ($bytes !== false)
                $page .= $bytes;
        }
        fclose($f);
    }
}
$page .= TRAILER;

ini_set('default_charset', '');
header('Content-Type: text/html');
header('Content-Length: ' . strlen($page));
echo $page;
