// The FastCGI record codec: framing of a stream however it is cut, the bodies read from a web
// server and the records written back, checked byte by byte.
#include "quorvhost/fastcgi/records.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "test_records.h"

namespace quorvtest {
namespace {

using namespace quorvhost::fastcgi;

// Runs bytes through the codec in both directions and compares the results with bytes laid out by
// hand. On the reading side a RecordParser takes a view of the input, moves it forward and keeps
// an unfinished record between calls; ParseInSlices copies what comes out into Seen values, so
// that runs with different cuts compare with a single ==. Record bodies go straight to the Decode
// functions. On the writing side the Append functions fill a string, while QueueStream fills an
// OutputQueue, whose waiting bytes are read with Flatten or Pending and dropped with Consume.
struct Seen {
    RecordType type;
    uint16_t id;
    std::string content;
    int padding;
    bool operator==(const Seen&) const = default;
};

// Feeds `stream` in slices of `cut` bytes and returns the records, copied, and whether the
// parser failed.
std::vector<Seen> ParseInSlices(const std::string& stream, size_t cut, bool* failed = nullptr)
{
    // One parser serves the whole stream, since it is what carries a record begun in one slice
    // over to the next.
    RecordParser parser;
    std::vector<Seen> seen;
    for (size_t at = 0; at < stream.size(); at += cut) {
        std::string_view slice = std::string_view(stream).substr(at, cut);
        Record rec;
        ParseStatus st;
        // Next moves the front of `slice` past what it has read, so the loop goes on until the
        // slice holds no further complete record.
        while ((st = parser.Next(slice, rec)) == ParseStatus::kRecord)
            seen.push_back(
                Seen{rec.type, rec.request_id, std::string(rec.content), rec.padding_length});
        if (st == ParseStatus::kError) {
            if (failed)
                *failed = true;
            // The records read before the error are still returned, so a caller can check how far
            // the parser got.
            return seen;
        }
        // A parser that asks for more must have taken the whole slice: `at` moves on by `cut`
        // regardless, and bytes left here would be lost.
        EXPECT_TRUE(slice.empty());
    }
    return seen;
}

TEST(RecordParser, ReadsHeaderFieldsAndSkipsPadding)
{
    // STDIN for request 0x0102 with 3 content bytes and 5 padding bytes, then an empty
    // PARAMS record with no padding.
    const std::string stream =
        Raw({1, 5, 1, 2, 0, 3, 5, 0, 'a', 'b', 'c', 9, 9, 9, 9, 9, 1, 4, 0, 7, 0, 0, 0, 0});
    // Next shrinks this view and leaves `stream` alone, which is what lets the content's address
    // be compared with the string's below.
    std::string_view in = stream;
    RecordParser parser;
    Record rec;
    ASSERT_EQ(parser.Next(in, rec), ParseStatus::kRecord);
    EXPECT_EQ(rec.type, RecordType::kStdin);
    EXPECT_EQ(rec.request_id, 0x0102);
    EXPECT_EQ(rec.content, "abc");
    EXPECT_EQ(rec.padding_length, 5);
    // A record lying whole in the input is handed out where it lies.
    EXPECT_EQ(rec.content.data(), stream.data() + 8);
    // The first record ends at 8 + 3 + 5 = 16. The parser has to step over the five 9s to find
    // this header.
    ASSERT_EQ(parser.Next(in, rec), ParseStatus::kRecord);
    EXPECT_EQ(rec.type, RecordType::kParams);
    EXPECT_EQ(rec.request_id, 7);
    EXPECT_TRUE(rec.content.empty());
    // Running out of input on a record boundary is no error, and HasPartial tells it apart from a
    // stream that stops inside a record.
    EXPECT_EQ(parser.Next(in, rec), ParseStatus::kNeedMore);
    EXPECT_TRUE(in.empty());
    EXPECT_FALSE(parser.HasPartial());
}

TEST(RecordParser, YieldsTheSameRecordsHoweverTheStreamIsCut)
{
    // The longest content that the header's 16-bit length can state.
    const std::string big(kMaxContent, 'x');
    std::string stream = Begin(1) + Rec(RecordType::kParams, 1, Pairs({{"A", "b"}})) +
                         Rec(RecordType::kParams, 1) + Rec(RecordType::kStdin, 1, big) +
                         Rec(RecordType::kStdin, 1, "12345678") + Rec(RecordType::kStdin, 1);
    // A record with padding longer than needed, as the protocol allows.
    stream += Raw({1, 5, 0, 1, 0, 1, 12, 0, 'z'}) + std::string(12, '\0');
    // The uncut run is the reference for the others, so its key records are checked first: a fault
    // common to all cuts would not show in the comparison.
    const std::vector<Seen> whole = ParseInSlices(stream, stream.size());
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[3].content, big);
    EXPECT_EQ(whole[3].padding, 1);
    EXPECT_EQ(whole[6], (Seen{RecordType::kStdin, 1, "z", 12}));
    // The cuts 7, 8 and 9 fall around the 8-byte header. The largest record takes 8 + 65535 + 1 =
    // 65544 bytes, so the last two cuts are one byte short of it and exactly its size.
    for (size_t cut : {1, 2, 3, 7, 8, 9, 15, 4096, 65543, 65544}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(ParseInSlices(stream, cut), whole);
    }
}

TEST(RecordParser, KeepsAnUnfinishedRecordUntilItsRestArrives)
{
    const std::string rec = Rec(RecordType::kStdin, 3, "hello");
    RecordParser parser;
    Record out;
    // Ten bytes are the header and "he", so the parser has to keep both the header and the start
    // of the content.
    std::string_view first = std::string_view(rec).substr(0, 10);
    EXPECT_EQ(parser.Next(first, out), ParseStatus::kNeedMore);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(parser.HasPartial());
    // The caller may reuse its buffer once the parser has asked for more.
    std::string second(rec.substr(10));
    std::string_view in = second;
    ASSERT_EQ(parser.Next(in, out), ParseStatus::kRecord);
    EXPECT_EQ(out.content, "hello");
    EXPECT_FALSE(parser.HasPartial());
}

TEST(RecordParser, RejectsAnUnknownVersionForGood)
{
    // The bad header, with version 2, starts at offset 16, behind a BEGIN_REQUEST of 8 header and
    // 8 body bytes. Cuts of 1 and 5 split it, 8 meets it exactly, and 100 takes in the whole
    // stream.
    const std::string stream = Begin(1) + Raw({2, 5, 0, 1, 0, 0, 0, 0}) + Begin(1);
    for (size_t cut : {1, 5, 8, 100}) {
        SCOPED_TRACE(cut);
        bool failed = false;
        const std::vector<Seen> seen = ParseInSlices(stream, cut, &failed);
        EXPECT_TRUE(failed);
        // The record before the bad header counts; the good one after it must not be picked up
        // again.
        EXPECT_EQ(seen.size(), 1u);
    }
    RecordParser parser;
    std::string_view in = std::string_view(stream).substr(16);
    Record rec;
    EXPECT_EQ(parser.Next(in, rec), ParseStatus::kError);
    std::string_view good = Begin(1);
    EXPECT_EQ(parser.Next(good, rec), ParseStatus::kError);
}

TEST(DecodeBeginRequest, ReadsRoleAndKeepConnFlag)
{
    struct Case {
        std::string body;
        bool ok;
        uint16_t role;
        bool keep;
    };
    // The role is read high byte first, and of the flags only the lowest bit counts: 0xfe does not
    // keep the connection, 0xff does. The last five bytes may hold anything, but a body of 7 or 9
    // bytes is refused. An unknown role such as 0x1234 still decodes; turning it down is left to
    // the connection.
    const Case cases[] = {
        {Raw({0, 1, 1, 0, 0, 0, 0, 0}), true, kRoleResponder, true},
        {Raw({0, 1, 0, 0, 0, 0, 0, 0}), true, kRoleResponder, false},
        {Raw({0, 3, 0xfe, 9, 9, 9, 9, 9}), true, kRoleFilter, false},
        {Raw({0x12, 0x34, 0xff, 0, 0, 0, 0, 0}), true, 0x1234, true},
        {Raw({0, 1, 1, 0, 0, 0, 0}), false, 0, false},
        {Raw({0, 1, 1, 0, 0, 0, 0, 0, 0}), false, 0, false},
        {"", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        const auto got = DecodeBeginRequest(c.body);
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(got->role, c.role);
            EXPECT_EQ(got->keep_conn, c.keep);
        }
    }
}

TEST(DecodeNameValues, ReadsShortAndLongLengths)
{
    const std::string long_value(200, 'v');
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    // Both lengths come before the name and the value. A first byte of 0x80 or more opens a
    // four-byte length whose top bit is only a mark, so 0x80, 0, 0, 200 means 200. The long form
    // is accepted for short lengths too. Two zero bytes make one empty pair, while an empty stream
    // makes none.
    const Case cases[] = {
        {"one-byte lengths",
         Raw({4, 3}) + "NAMEval" + Raw({1, 0}) + "E",
         {{"NAME", "val"}, {"E", ""}}},
        {"four-byte value length",
         Raw({1, 0x80, 0, 0, 200}) + "N" + long_value,
         {{"N", long_value}}},
        {"four-byte form of a short length",
         Raw({0x80, 0, 0, 2, 0x80, 0, 0, 1}) + "ABc",
         {{"AB", "c"}}},
        {"empty name and value", Raw({0, 0}), {{"", ""}}},
        {"empty stream", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NameValue> out;
        ASSERT_TRUE(DecodeNameValues(c.stream, out));
        ASSERT_EQ(out.size(), c.pairs.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].name, c.pairs[i].first);
            EXPECT_EQ(out[i].value, c.pairs[i].second);
        }
    }
}

TEST(DecodeNameValues, RefusesLengthsThatRunPastTheEnd)
{
    // A length has to be weighed against the bytes still left. With {1, 5} and "Nabcd" the name
    // takes one byte and leaves four for a value of five. One cut pair fails the whole stream,
    // even after a good one.
    const std::string cases[] = {
        Raw({4}),                                // value length missing
        Raw({0x80, 0, 0}),                       // four-byte length cut short
        Raw({1, 0x80, 0, 0}),                    // four-byte value length cut short
        Raw({3, 1}) + "ab",                      // name runs past the end
        Raw({1, 5}) + "Nabcd",                   // value runs past the end
        Raw({0xff, 0xff, 0xff, 0xff, 0}) + "x",  // the largest length there is
        Raw({1, 0xff, 0xff, 0xff, 0xff}) + "N",
        Raw({1, 1}) + "AB" + Raw({2}),  // a good pair, then a cut one
    };
    for (const std::string& stream : cases) {
        SCOPED_TRACE(testing::PrintToString(stream));
        std::vector<NameValue> out;
        EXPECT_FALSE(DecodeNameValues(stream, out));
    }
}

TEST(AppendNameValue, UsesOneByteBelow128AndFourFromThere)
{
    std::string out;
    // The two sizes sit on either side of the switch: 127 is written as one byte, 128 as 0x80, 0,
    // 0, 128, which makes five length bytes in front of the data.
    AppendNameValue(out, std::string(127, 'n'), std::string(128, 'v'));
    EXPECT_EQ(out.substr(0, 5), Raw({127, 0x80, 0, 0, 128}));
    EXPECT_EQ(out.size(), 5u + 127 + 128);
    std::vector<NameValue> back;
    ASSERT_TRUE(DecodeNameValues(out, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name.size(), 127u);
    EXPECT_EQ(back[0].value.size(), 128u);
}

TEST(Encoders, WriteExactRecords)
{
    std::string end;
    // The application status goes out high byte first, followed by the protocol status, here 1,
    // and three zero bytes.
    AppendEndRequest(end, 0x0102, 0x0a0b0c0d, ProtocolStatus::kCantMpxConn);
    EXPECT_EQ(end, Raw({1, 3, 1, 2, 0, 8, 0, 0, 0x0a, 0x0b, 0x0c, 0x0d, 1, 0, 0, 0}));

    std::string unknown;
    AppendUnknownType(unknown, 0x42);
    EXPECT_EQ(unknown, Raw({1, 11, 0, 0, 0, 8, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0}));

    std::string empty;
    // An empty record is a bare header without padding. In FastCGI it marks the end of a stream.
    AppendRecord(empty, RecordType::kStdout, 1, {});
    EXPECT_EQ(empty, Raw({1, 6, 0, 1, 0, 0, 0, 0}));
}

TEST(AppendGetValuesResult, AnswersTheKnownNamesOnce)
{
    // One name is unknown, one comes twice, and the order differs from the answer's, so an answer
    // that merely echoed the question would fail.
    const std::string asked_stream = Pairs({{"FCGI_MPXS_CONNS", ""},
                                            {"OTHER", ""},
                                            {"FCGI_MAX_REQS", ""},
                                            {"FCGI_MAX_CONNS", ""},
                                            {"FCGI_MAX_REQS", ""}});
    std::vector<NameValue> asked;
    ASSERT_TRUE(DecodeNameValues(asked_stream, asked));
    std::string out;
    AppendGetValuesResult(out, asked, ValuesAnswer{12, 4});
    // The three pairs take 2 + 14 + 2, 2 + 13 + 1 and 2 + 15 + 1 bytes, 52 in all, and 4 bytes of
    // padding bring that to 56.
    const std::string content = Raw({14, 2}) + "FCGI_MAX_CONNS12" + Raw({13, 1}) +
                                "FCGI_MAX_REQS4" + Raw({15, 1}) + "FCGI_MPXS_CONNS0";
    ASSERT_EQ(content.size(), 52u);
    EXPECT_EQ(out, Raw({1, 10, 0, 0, 0, 52, 4, 0}) + content + std::string(4, '\0'));

    std::string none;
    AppendGetValuesResult(none, {}, ValuesAnswer{});
    EXPECT_EQ(none, Raw({1, 10, 0, 0, 0, 0, 0, 0}));
}

TEST(QueueStream, SplitsAt65535AndPadsEachRecordTo8)
{
    struct Case {
        size_t size;
        std::vector<std::pair<size_t, int>> records;  // content length, padding
    };
    // No data queues no record, because an empty one would end the stream. For 65536 bytes the
    // first record is full and padded by 1, and the byte left over gets 7.
    const Case cases[] = {
        {0, {}},
        {1, {{1, 7}}},
        {8, {{8, 0}}},
        {65535, {{65535, 1}}},
        {65536, {{65535, 1}, {1, 7}}},
        {3 * 65535 + 9, {{65535, 1}, {65535, 1}, {65535, 1}, {9, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data(c.size, '\0');
        // The letters repeat every 26 bytes, which does not divide 65535, so the second record
        // starts with 'p' and a repeated or swapped piece shows up.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        std::string want;
        size_t at = 0;
        for (const auto& [len, pad] : c.records) {
            want += Raw({1, 6, 0x12, 0x34, static_cast<int>(len >> 8), static_cast<int>(len & 0xff),
                         pad, 0});
            want += data.substr(at, len) + std::string(pad, '\0');
            at += len;
        }
        for (Bytes how : {Bytes::kReference, Bytes::kCopy}) {
            OutputQueue q;
            QueueStream(q, RecordType::kStdout, 0x1234, data, how);
            EXPECT_EQ(q.size(), want.size());
            EXPECT_EQ(Flatten(q), want);
        }
    }
}

TEST(OutputQueue, ReferencesDataWhereItLies)
{
    const std::string page(100, 'p');
    OutputQueue q;
    QueueStream(q, RecordType::kStdout, 1, page, Bytes::kReference);
    // The matching address proves that the page was not copied, so it has to stay alive and
    // unchanged until its bytes are consumed.
    const auto iov = q.Pending();
    ASSERT_EQ(iov.size(), 3u);  // header, the page itself, padding
    EXPECT_EQ(iov[1].iov_base, page.data());
    EXPECT_EQ(iov[1].iov_len, page.size());
}

TEST(OutputQueue, ConsumesPartialWritesAcrossPieces)
{
    const std::string ref = "defgh";
    OutputQueue q;
    q.Append("ab");
    q.Append("c");  // joins the copied bytes before it
    q.AppendReference(ref);
    q.Append("ij");
    ASSERT_EQ(q.Pending().size(), 3u);
    EXPECT_EQ(q.size(), 10u);
    // Takes "abc" and the first byte of the referenced piece. The next call ends inside "ij", so
    // both kinds of piece are cut in the middle.
    q.Consume(4);
    EXPECT_EQ(Flatten(q), "efghij");
    q.Consume(5);
    EXPECT_EQ(Flatten(q), "j");
    q.Append("k");
    EXPECT_EQ(Flatten(q), "jk");
    q.Consume(2);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.Pending().empty());
    q.Append("again");
    EXPECT_EQ(Flatten(q), "again");
}

TEST(OutputQueue, OffersNoMoreRangesThanOneWritevTakes)
{
    const std::string ref = "r";
    OutputQueue q;
    // References are not joined even when they name the same bytes, so this makes IOV_MAX + 10
    // ranges. writev refuses a longer list than IOV_MAX.
    for (int i = 0; i < IOV_MAX + 10; ++i)
        q.AppendReference(ref);
    EXPECT_EQ(q.Pending().size(), static_cast<size_t>(IOV_MAX));
    // With one byte to a range this uses up exactly the ranges offered, and the ten held back come
    // into view.
    q.Consume(IOV_MAX);
    EXPECT_EQ(q.Pending().size(), 10u);
    EXPECT_EQ(q.size(), 10u);
}

}  // namespace
}  // namespace quorvtest
