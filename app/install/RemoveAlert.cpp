#include "app/install/RemoveAlert.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace qv::app {

std::unique_ptr<QMessageBox> removeAlert(QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Quorvane"));
    box->setText(QStringLiteral("Remove Quorvane from this Mac?"));
    box->setInformativeText(
        QStringLiteral("This removes the Quorvane printer, its filter (or NextDNS), and the app."));
    QPushButton* remove = box->addButton(QStringLiteral("Remove"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(remove);
    return box;
}

bool askToRemove(QWidget* parent) {
    auto box = removeAlert(parent);
    box->exec();
    auto* clicked = box->clickedButton();
    return clicked && box->buttonRole(clicked) == QMessageBox::AcceptRole;
}

}  // namespace qv::app
