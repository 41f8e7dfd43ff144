/*
 * Checks privilege matching and the session user's JSON. The cases show that items match only
 * whole after trimming: "90080" and "9 008" do not hold 9008, empty items between commas are
 * passed over, and a tab and newline around "9005" still grant every course. The JSON test pins
 * the full text with default fields written, reads it back to the same text, and checks the error
 * for a string id and for text that is not JSON.
 */
#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

namespace internal::protocol {
namespace {

TEST(PrivilegeTest, ItemsMatchWholeAfterTrimming) {
  struct Case {
    const char* list;
    bool has_9008, all_courses;
  };
  const Case cases[] = {
      {"9001, 9008 ,abc", true, true}, {"90080", false, false}, {"9006", false, false},
      {"\t9005\n", false, true},       {"", false, false},      {",,9008,", true, false},
      {"9 008", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPrivilege(c.list, "9008"), c.has_9008) << c.list;
    SiteLoginResponseUser u;
    u.PrivilegeList = c.list;
    EXPECT_EQ(u.CanShowAllCourse(), c.all_courses) << c.list;
  }
}

TEST(SessionUserTest, JsonKeysInFieldOrderAndBack) {
  SiteLoginResponseUser u;
  u.ID = 7;
  u.BasicToken = "bt";
  u.PrivilegeList = "9008";
  u.Priority = 2;
  u.IcCard = "ic";
  u.Phone = "p";
  u.Name = "张三";
  u.Sn = "s";
  u.UserType = 1;
  const std::string text = ToJSON(u);
  EXPECT_EQ(text, R"({"id":7,"basic_token":"bt","privilege_list":"9008","priority":2,"is_super":0,)"
                  R"("ic_card":"ic","phone":"p","union_id":"","desc":"","name":"张三","sn":"s",)"
                  R"("user_type":1,"update_pwd_time":""})");
  SiteLoginResponseUser back;
  ASSERT_FALSE(FromJSON(text, &back));
  EXPECT_EQ(ToJSON(back), text);

  SiteLoginResponseUser bad;
  EXPECT_EQ(FromJSON(R"({"id":"7"})", &bad).Message(),
            "json: cannot unmarshal string into field id of type int64");
  EXPECT_TRUE(FromJSON("not json", &bad));
}

}  // namespace
}  // namespace internal::protocol
