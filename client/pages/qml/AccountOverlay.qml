import QtQuick
import Talvane.Widgets
import Talvane.Views.Models

// The account pages over the shell: the notice centre (400 wide), the
// traffic detail and the password change (450 wide).
Item {
    id: overlay

    AccountSheet {
        objectName: "noticeSheet"
        maxWidth: 400
        shown: Views.noticesPage.shown
        page: Component { NoticePage { model: Views.notices; onClosed: Views.noticesPage.close() } }
        onBackPressed: Views.noticesPage.close()
    }
    AccountSheet {
        objectName: "trafficDetailSheet"
        shown: Views.trafficDetailPage.shown
        page: Component { TrafficDetailPage { model: Views.trafficDetail; onClosed: Views.trafficDetailPage.close() } }
        onBackPressed: Views.trafficDetailPage.close()
    }
    AccountSheet {
        objectName: "changePasswordSheet"
        shown: Views.changePasswordPage.shown
        page: Component { ChangePasswordPage { model: Views.changePassword; onClosed: Views.changePasswordPage.close() } }
        onBackPressed: Views.changePasswordPage.close()
    }
    AccountSheet {
        objectName: "inviteSheet"
        shown: Views.invitePage.shown
        page: Component { InviteCodePage { model: Views.invite } }
        onBackPressed: Views.invitePage.close()
    }
}
