#include "platform/libs/s3/xml.h"

#include <gtest/gtest.h>

namespace s3::xml {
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
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket>"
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

TEST(Xml, Escape) { EXPECT_EQ(Escape("\"a\"&<b>'"), "&quot;a&quot;&amp;&lt;b&gt;&apos;"); }

}  // namespace
}  // namespace s3::xml
