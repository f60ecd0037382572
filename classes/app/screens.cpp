/*
 * Gives navigation a factory for each screen tag, so that a screen can be made from its tag alone.
 */
#include "screens.h"

#include "alertscene.h"
#include "helloworldscene.h"
#include "infoscene.h"
#include "keysscene.h"
#include "listscene.h"
#include "navigation.h"
#include "passkeysscene.h"
#include "pinscene.h"
#include "registrationscene.h"
#include "resetscene.h"
#include "resultscene.h"

namespace {

// Each instantiation is a plain function returning a base class pointer, so one registration
// signature fits screens of different types.
template <class Screen>
scene::Scene* make() {
  return createScreen<Screen>();
}

}  // namespace

void registerScreens() {
  registerScreen(kTagStart, make<HelloWorld>);
  registerScreen(kTagList, make<List>);
  registerScreen(kTagRegistration, make<Registration>);
  registerScreen(kTagPin, make<Pin>);
  registerScreen(kTagInfo, make<Info>);
  registerScreen(kTagReset, make<Reset>);
  registerScreen(kTagResult, make<Result>);
  registerScreen(kTagAlert, make<Alert>);
  registerScreen(kTagPasskeys, make<Passkeys>);
  registerScreen(kTagKeys, make<Keys>);
}
