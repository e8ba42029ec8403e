// Listeners that leave or join while they are being told: none is told after
// it left, none joining is told the delivery it joined in, and the holes left
// behind are closed only once the outermost delivery is over.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/util/listeners.h"

namespace {

struct Listener {
  std::string name;
  std::function<bool()> onTold;
};

TEST(Listeners, ChangesDuringADeliveryTakeEffectForTheRightListeners) {
  util::Listeners<Listener> list;
  std::string told;
  Listener a{"a", nullptr}, b{"b", nullptr}, c{"c", nullptr}, d{"d", nullptr};
  auto deliver = [&] {
    told.clear();
    list.Deliver([&](Listener& l) {
      told += l.name;
      return l.onTold ? l.onTold() : true;
    });
  };
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  list.Add(&c);
  // a removes itself and both entries of c, and adds d: b is still told, c
  // and d are not.
  a.onTold = [&] {
    list.Remove(&a);
    list.Remove(&c);
    list.Add(&d);
    return true;
  };
  deliver();
  EXPECT_EQ("ab", told);
  deliver();
  EXPECT_EQ("bd", told);

  // A listener that answers false ends the delivery.
  b.onTold = [] { return false; };
  deliver();
  EXPECT_EQ("b", told);

  // Removing what is not there, or again, changes nothing.
  list.Remove(&a);
  b.onTold = nullptr;
  deliver();
  EXPECT_EQ("bd", told);
}

TEST(Listeners, ANestedDeliveryLeavesTheOuterWalkIntact) {
  util::Listeners<Listener> list;
  std::string told;
  Listener a{"a", nullptr}, b{"b", nullptr}, c{"c", nullptr};
  auto tell = [&](Listener& l) {
    told += l.name;
    return l.onTold ? l.onTold() : true;
  };
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  // Inside the outer walk, b delivers again and a leaves in the inner one:
  // closing a's hole then would shift c under the outer walk's index.
  bool nested = false;
  b.onTold = [&] {
    if (nested) return true;
    nested = true;
    a.onTold = [&] {
      list.Remove(&a);
      return true;
    };
    told += "[";
    list.Deliver(tell);
    told += "]";
    return true;
  };
  list.Deliver(tell);
  EXPECT_EQ("ab[abc]c", told);
  told.clear();
  list.Deliver(tell);
  EXPECT_EQ("bc", told);
}

}  // namespace
