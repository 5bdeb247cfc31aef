#include "platform/libs/s3/xml.h"

#include <gtest/gtest.h>

namespace rc::s3::xml {
namespace {

TEST(Xml, ElementTextOfStorageAnswers) {
  const std::string rgw =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code><Message></Message>"
      "<BucketName>b</BucketName><RequestId>tx1</RequestId></Error>";
  EXPECT_EQ(RootName(rgw), "Error");
  EXPECT_EQ(ElementText(rgw, "Code"), "NoSuchKey");
  EXPECT_EQ(ElementText(rgw, "Message"), "");
  EXPECT_EQ(ElementText(rgw, "HostId"), std::nullopt);

  const std::string init =
      "<InitiateMultipartUploadResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
      "<Key>k</Key><UploadId>2~abc&amp;def</UploadId></InitiateMultipartUploadResult>";
  EXPECT_EQ(RootName(init), "InitiateMultipartUploadResult");
  EXPECT_EQ(ElementText(init, "UploadId"), "2~abc&def");
  // A name that only starts like the wanted one is not it.
  EXPECT_EQ(ElementText("<Keys>x</Keys><Key>y</Key>", "Key"), "y");
}

TEST(Xml, EntitiesEmptyElementsAndCdata) {
  EXPECT_EQ(ElementText("<E>&quot;a&quot; &lt;&gt; &apos; &#65;&#x42; &bogus; & x</E>", "E"),
            "\"a\" <> ' AB &bogus; & x");
  EXPECT_EQ(ElementText("<E>&#xE9;</E>", "E"), "\xC3\xA9");
  EXPECT_EQ(ElementText("<E/>", "E"), "");
  EXPECT_EQ(ElementText("<E attr=\"1\">v</E>", "E"), "v");
  EXPECT_EQ(ElementText("<E><![CDATA[a<b]]></E>", "E"), "a<b");
}

TEST(Xml, MalformedInputFindsNothing) {
  for (const char* doc : {"", "<", "<E", "<E>unterminated", "garbage", "<Ex>v</Ex>"}) {
    EXPECT_EQ(ElementText(doc, "E"), std::nullopt) << doc;
  }
  EXPECT_EQ(ElementText("<E>&#0;&#xD800;</E>", "E"), "");
  EXPECT_EQ(ElementText("<E>&#99999999999;</E>", "E"), "&#99999999999;");
  EXPECT_EQ(RootName(""), "");
  EXPECT_EQ(RootName("<?xml version=\"1.0\"?><!-- c --><Root/>"), "Root");
}

TEST(Xml, EntityEdgesAndMalformedEntities) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"&amp", "&amp"},                            // no ";" at all
      {"&;", "&;"},                                // empty entity
      {"&#;&#x;", "&#;&#x;"},                      // no digits
      {"&#xG1;&#12a;&#-1;", "&#xG1;&#12a;&#-1;"},  // bad digits
      {"&ampx;& amp;&AMP;", "&ampx;& amp;&AMP;"},  // not a known name
      {"&&lt;&&&gt;", "&<&&>"},                    // a stray "&" before an entity
      {"&lt;&gt", "<&gt"},                         // the second one is cut off
      {"&#x10FFFF;&#1114111;", "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"&#x110000;&#1114112;", "&#x110000;&#1114112;"},  // beyond Unicode
      {"&#00000065;", "A"},                              // nine characters: still an entity
      {"&#000000065;", "&#000000065;"},                  // ten: too long to be one
      {"a&b;c&#x4a;&#X4B;", "a&b;cJK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElementText("<E>" + c.text + "</E>", "E"), c.want) << c.text;
  }
}

// An error body of a megabyte of "&" without ";" (each "&" once made a search to the end of the
// text): every "&" stays, and entities after them still decode.
TEST(Xml, ManyAmpersandsWithoutSemicolons) {
  const std::string amps(1 << 20, '&');
  const std::string body = "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>" + amps +
                           "&lt;x&gt;" + amps + "</Message></Error>";
  EXPECT_EQ(ElementText(body, "Code"), "SlowDown");
  EXPECT_EQ(ElementText(body, "Message"), amps + "<x>" + amps);
  EXPECT_EQ(ElementText("<E>" + amps + ";</E>", "E"), amps + ";");
}

TEST(Xml, Escape) { EXPECT_EQ(Escape("\"a\"&<b>'"), "&quot;a&quot;&amp;&lt;b&gt;&apos;"); }

}  // namespace
}  // namespace rc::s3::xml
