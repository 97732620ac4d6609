#include <gtest/gtest.h>

#include <string>

#include "core/processors.h"
#include "daemon/sections.h"
#include "inspect/icap.h"
#include "policy_fixture.h"

TEST(IcapEncapsulation, OffsetsOfEachValue)
{
    struct Case {
        const char* value;
        long req_hdr, res_hdr, req_body, res_body, null_body;
    };
    const Case cases[] = {
        {"req-hdr=0, null-body=75", 0, -1, -1, -1, 75},
        {"req-hdr=0, res-hdr=137, res-body=296", 0, 137, -1, 296, -1},
        {"RES-HDR=0,Res-Body=12", -1, 0, -1, 12, -1},
        {"  null-body=0", -1, -1, -1, -1, 0},
        {"opt-body=5, req-hdr=x, res-hdr=", 0, 0, -1, -1, -1},
        {"null-body=-5", -1, -1, -1, -1, 0},
        {"", -1, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Encapsulation e = ICAPSection::encapsulation_parse(c.value);
        EXPECT_EQ(e.req_hdr, c.req_hdr);
        EXPECT_EQ(e.res_hdr, c.res_hdr);
        EXPECT_EQ(e.req_body, c.req_body);
        EXPECT_EQ(e.res_body, c.res_body);
        EXPECT_EQ(e.null_body, c.null_body);
    }
}

TEST(IcapReply, StatusLineIsReadAsAnHttpOne)
{
    const ICAPReply modified = icap_reply_parse(
        "ICAP/1.0 200 OK\r\nISTag: \"x\"\r\nEncapsulated: res-hdr=0, res-body=45\r\nConnection: close\r\n\r\n");
    ASSERT_NE(modified.header, nullptr);
    EXPECT_EQ(modified.header->status, 200);
    EXPECT_EQ(modified.header->keepalive, 0);
    ASSERT_TRUE(modified.encapsulated);
    EXPECT_EQ(modified.encapsulation.res_hdr, 0);
    EXPECT_EQ(modified.encapsulation.res_body, 45);

    const ICAPReply unchanged = icap_reply_parse("ICAP/1.0 204 No Content\r\n\r\n");
    ASSERT_NE(unchanged.header, nullptr);
    EXPECT_EQ(unchanged.header->status, 204);
    EXPECT_FALSE(unchanged.encapsulated);
}

// The stage callbacks run after those of the sections built at start-up: the section registers
// them once a generation has a rule, and only once however many generations follow.
TEST(IcapSection, RegistersItsStagesAtItsFirstRuleOnly)
{
    shipped_definitions_set();
    sections_create({"icap"});
    ASSERT_NE(icap_section, nullptr);
    const ProcessorCallback callbacks[] = {icap_reqmod, icap_respmod, icap_buffcheck};

    section_load(*icap_section, "<icap><enabled>true</enabled></icap>");
    for (const ProcessorCallback callback : callbacks)
        EXPECT_EQ(processors.Remove(callback), 0) << "registered without a rule";

    const std::string rule = "<rule><enabled>true</enabled><comment/><profiles/><host>127.0.0.1</host>"
                             "<service>/reqmod</service><port>1344</port><modes>3</modes></rule>";
    section_load(*icap_section, "<icap><enabled>true</enabled>" + rule + rule + "</icap>");
    section_load(*icap_section, "<icap><enabled>false</enabled>" + rule + "</icap>");
    for (const ProcessorCallback callback : callbacks) {
        EXPECT_EQ(processors.Remove(callback), 1);
        EXPECT_EQ(processors.Remove(callback), 0) << "registered twice";
    }
}
