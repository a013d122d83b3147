import QtQuick
import Talvane.Widgets
import Talvane.Views.Models

// The account pages over the shell: the notice centre (400 wide), the
// traffic detail and the password change (450 wide).
Item {
    id: overlay
    // The slots of the pages shown here.
    readonly property PageSlot noticesSlot: Views.page("notices")
    readonly property PageSlot trafficDetailSlot: Views.page("trafficDetail")
    readonly property PageSlot changePasswordSlot: Views.page("changePassword")
    readonly property PageSlot inviteSlot: Views.page("invite")

    AccountSheet {
        objectName: "noticeSheet"
        maxWidth: 400
        shown: overlay.noticesSlot.shown
        page: Component { NoticePage { model: (overlay.noticesSlot.model as NoticePageModel); onClosed: overlay.noticesSlot.close() } }
        onBackPressed: overlay.noticesSlot.close()
    }
    AccountSheet {
        objectName: "trafficDetailSheet"
        shown: overlay.trafficDetailSlot.shown
        page: Component { TrafficDetailPage { model: (overlay.trafficDetailSlot.model as TrafficDetailModel); onClosed: overlay.trafficDetailSlot.close() } }
        onBackPressed: overlay.trafficDetailSlot.close()
    }
    AccountSheet {
        objectName: "changePasswordSheet"
        shown: overlay.changePasswordSlot.shown
        page: Component { ChangePasswordPage { model: (overlay.changePasswordSlot.model as ChangePasswordModel); onClosed: overlay.changePasswordSlot.close() } }
        onBackPressed: overlay.changePasswordSlot.close()
    }
    AccountSheet {
        objectName: "inviteSheet"
        shown: overlay.inviteSlot.shown
        page: Component { InviteCodePage { model: (overlay.inviteSlot.model as InviteModel) } }
        onBackPressed: overlay.inviteSlot.close()
    }
}
